// The native command dispatcher: matches a command name and hands it to the
// service that answers it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace velmora {

struct NativeContext;

// No reply (nothing) when the name is not a command, or not one in the
// current mode; the caller answers 404 "unknown-command" then.
boost::asio::awaitable<std::optional<Json>> dispatch_native_command(std::string name, std::vector<Json> args,
                                                                    std::shared_ptr<NativeContext> ctx);

}  // namespace velmora
