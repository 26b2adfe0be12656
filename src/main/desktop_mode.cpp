// The desktop application mode.
#include "desktop/desktop.hpp"
#include "main/modes.hpp"

namespace velmora::cli {

int desktop_run(bool smoke) {
  desktop::DesktopRunOptions options;
  options.smoke = smoke;
  return desktop::desktop_run_with(options);
}

}  // namespace velmora::cli
