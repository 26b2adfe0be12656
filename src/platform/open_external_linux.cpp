#include "platform/open_external.hpp"

#include "platform/process.hpp"

namespace velmora::platform {

void open_external(const std::string& url, const std::string& program) {
  SpawnOptions options;
  options.argv = {program, url};
  options.null_stdio = true;
  (void)spawn_detached(options);
}

}  // namespace velmora::platform
