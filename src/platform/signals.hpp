// The end of the process asked for from outside (Ctrl+C in the terminal, the
// session ending, `kill`): turned into the program's own orderly exit.
#pragma once

#include <functional>

namespace velmora::platform {

// From now on, the first request to end the process (Linux: SIGINT, SIGTERM,
// SIGHUP; Windows: the console's Ctrl+C, close, log-off and shutdown events)
// calls `on_end` once, on a thread of its own; a second request ends the
// process at once, as if nothing had been installed. Call once.
void on_end_request(std::function<void()> on_end);

}  // namespace velmora::platform
