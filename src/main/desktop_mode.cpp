// The desktop application mode.
#include "desktop/desktop.hpp"
#include "main/modes.hpp"

namespace velmora {

int desktop_run(bool smoke) {
  DesktopRunOptions options;
  options.smoke = smoke;
  return desktop_run_with(options);
}

}  // namespace velmora
