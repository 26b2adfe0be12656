// Where the program's lines go when nobody may be reading them.
//
// On Windows the program is a windows program with no console of its own. It
// keeps the standard handles it was started with (redirected streams, the
// null device); where it has none it writes to the console of the program
// that started it, when that has one. Started from Explorer it has neither:
// its lines then reach nobody, and a failure that ends it is shown in a
// message box instead. On Linux the streams are always the ones given.
#pragma once

#include <string_view>

namespace velmora::platform {

// Sets standard output and error up as above. Call first in main, before
// anything is written.
void attach_standard_streams();

// Shows `text` under `title` in a message box when nobody reads standard
// error (Windows started from Explorer), and returns once the user has
// closed it; else does nothing.
void show_failure_if_unseen(std::string_view title, std::string_view text);

}  // namespace velmora::platform
