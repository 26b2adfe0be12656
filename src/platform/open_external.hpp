// Hands an address to the user's own programs (browser, mail), not waited for.
#pragma once

#include <functional>
#include <string>

namespace velmora::platform {

// Starts `program` (xdg-open; on Windows the shell) with the address as its one
// argument, never through a shell, and returns at once. When the program
// cannot be started, or ends with a failure, `report` gets one line for the
// user (by default on standard error), from another thread in the second case.
void open_external(const std::string& url, const std::string& program = "/usr/bin/xdg-open",
                   std::function<void(const std::string&)> report = {});

}  // namespace velmora::platform
