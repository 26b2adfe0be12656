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

struct CommandRow;

// Runs one row's command to its end on a task of its own: a caller that
// stops waiting (its client went away) no longer gets the reply, but the
// command's work is finished all the same. No reply when the row's service is
// not part of the context; failures of the services come back inside their
// replies.
boost::asio::awaitable<std::optional<Json>> run_native_command(const CommandRow& row, std::vector<Json> args,
                                                               std::shared_ptr<NativeContext> ctx);

// Finds the name in the command table and runs it; no reply (nothing) when
// the name is not a command, not one in the current mode, or one whose
// service is not part of the context.
boost::asio::awaitable<std::optional<Json>> dispatch_native_command(std::string name, std::vector<Json> args,
                                                                    std::shared_ptr<NativeContext> ctx);

}  // namespace velmora::app
