// The fixed table of native command names and who answers each one.
//
// One row per command, grouped by the service that answers it. A name is
// matched byte for byte against the rows open in the current mode (some
// only in or only outside smoke mode); every other name that begins with
// "obs" is answered by the OBS service as a command it does not know; the
// rest is unknown. A row whose service is not part of the context answers
// exactly like an unknown name. Each row also carries what the HTTP
// transport needs to know of its command (body limit, error status).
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

struct CommandRow {
  std::string_view name;  // empty for the row of the other "obs" names
  CommandHandler handler;
  CommandGate gate = CommandGate::always;
  server::CommandTraits traits = {};
};

// The row that answers `name` in the mode `smoke` (the context's smoke
// flag); nullptr for an unknown name.
const CommandRow* find_native_command(std::string_view name, bool smoke);

// The rows, for tests.
std::span<const CommandRow> native_command_rows();

}  // namespace velmora::app
