// The fixed table of native command names and who answers each one.
//
// One row per command, each calling its service directly. Matching order: the
// fixed names (some only in or only outside smoke mode), then the names that
// begin with "obs" (the OBS commands, and a row that answers any other such
// name as unknown to OBS), then the store names; the rest is unknown. A row
// whose service is not part of this build answers exactly like an unknown
// name (its handler finds the service's field empty). Each row also carries
// what the HTTP transport needs to know of its command (body limit, error
// status).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/native_args.hpp"
#include "native/server/site.hpp"

namespace velmora::app {

struct NativeContext;

// The stored document may be larger than any other command's body.
inline constexpr std::size_t kSaveUserDataBodyLimit = 73'400'320;  // 70 MiB

// No reply (nothing) means "unknown command".
using CommandHandler = boost::asio::awaitable<std::optional<Json>> (*)(NativeContext& ctx, NativeArgs args);

enum class CommandGate { always, smoke_only, outside_smoke };
enum class CommandRoute { unknown, fixed, obs, store };

struct CommandRow {
  std::string_view name;  // empty for the row of the other "obs" names
  CommandGate gate = CommandGate::always;
  CommandHandler handler = nullptr;  // nullptr: not wired in this build
  server::CommandTraits traits = {};
};

struct CommandMatch {
  CommandRoute route = CommandRoute::unknown;
  const CommandRow* row = nullptr;
  bool wired() const { return row != nullptr && row->handler != nullptr; }
};

// Names compared byte for byte; `smoke` is the context's smoke flag.
CommandMatch match_native_command(std::string_view name, bool smoke);

// The body limit and error-status policy of a name, whatever the mode and
// whether or not its service is wired; the defaults for unknown names.
server::CommandTraits command_traits(std::string_view name);

// The rows, for tests and diagnostics.
std::span<const CommandRow> fixed_command_rows();
std::span<const CommandRow> obs_command_rows();
std::span<const CommandRow> store_command_rows();
// The row of every other name that begins with "obs".
const CommandRow& obs_command_row();

}  // namespace velmora::app
