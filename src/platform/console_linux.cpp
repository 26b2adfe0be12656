/*
 * On Linux both calls do nothing, so the standard streams stay as given.
 */
#include "platform/console.hpp"

namespace velmora::platform {

void attach_standard_streams() {}

void show_failure_if_unseen(std::string_view, std::string_view) {}

}  // namespace velmora::platform
