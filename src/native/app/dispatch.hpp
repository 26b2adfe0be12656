// The native command dispatcher: matches a command name and hands it to the
// service that answers it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace velmora::app {

struct NativeContext;

// No reply (nothing) when the name is not a command, not one in the current
// mode, or one whose service is not part of this build; the caller answers
// 404 "unknown-command" then. Failures of the services come back inside
// their replies. A matched command runs to its end on a task of its own: a
// caller that stops waiting (its client went away) no longer gets the reply,
// but the command's work is finished all the same.
boost::asio::awaitable<std::optional<Json>> dispatch_native_command(std::string name, std::vector<Json> args,
                                                                    std::shared_ptr<NativeContext> ctx);

}  // namespace velmora::app
