// Hands an address to the user's own programs (browser, mail), not waited for.
#pragma once

#include <string>

namespace velmora::platform {

// Starts `xdg-open` (or `program`) with the address as its one argument,
// never through a shell; failures are ignored.
void open_external(const std::string& url, const std::string& program = "/usr/bin/xdg-open");

}  // namespace velmora::platform
