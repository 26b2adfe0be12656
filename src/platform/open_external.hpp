// Hands an address to the user's own programs (browser, mail), not waited for.
#pragma once

#include <string>

namespace velmora::platform {

// Starts `xdg-open` with the address as its one argument; failures are ignored.
void open_external(const std::string& url);

}  // namespace velmora::platform
