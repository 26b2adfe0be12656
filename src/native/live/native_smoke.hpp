// The native LIVE smoke test: one native connection to a creator who is
// live, counting the chat events that arrive in a listening window of N
// seconds after the socket opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"

namespace velmora::live {

// N from VELMORA_NATIVE_LIVE_SMOKE_SECONDS: an unsigned decimal (optional
// "+", digits only) from 8 to 300; 8 in every other case (nullptr: unset).
std::chrono::seconds native_smoke_seconds(const char* value);

struct NativeSmokeOptions {
  NativeConnectionOptions connection;
  LiveHttpOptions http;
  // The listening window; nothing: N seconds from the environment.
  std::optional<std::chrono::milliseconds> listen;
  // The whole test may take the window plus this.
  std::chrono::milliseconds grace{std::chrono::seconds(25)};
};

// The number of chat events (at least 1), or the error text: the client's
// build error, "{reason} ({code})" or "LIVE closed with code {code}" for the
// connection's close, "Timed out, chat events: {n}", or "No chat events".
// Prints "Native TikTok WebSocket connected." on standard output when the
// socket opens.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> run_native_live_smoke(std::string nick,
                                                                                        NativeSmokeOptions options = {});

}  // namespace velmora::live
