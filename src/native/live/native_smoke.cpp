/*
 * Runs one native LIVE connection as a smoke test and judges it by the packets it hands over. The
 * first open packet starts a listening window, and each chat event is counted.
 * run_native_live_smoke builds the HTTP client and starts run_native_connection inside
 * run_inbox_loop with the sending half of a packet channel. It reads the receiving half through
 * hooks that share the opened flag, the window's end, the chat count and the verdict by reference.
 * A verdict set by the time hook wins over the connection's close; without a verdict, the close
 * becomes the error text.
 */
#include "native/live/native_smoke.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete (which frees it correctly), and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/inbox_loop.hpp"
#include "base/text.hpp"
#include "native/live/live_event.hpp"
#include "platform/process.hpp"

namespace velmora::live {

namespace {

constexpr std::chrono::seconds kDefaultSeconds{8};
constexpr std::size_t kPacketSlots = 64;

// Example: reason "http-client" with code 1011 gives "http-client (1011)"; a close with no reason
// gives "LIVE closed with code 1011".
std::string close_text(const LiveClose& close) {
  if (close.reason) return *close.reason + " (" + std::to_string(close.code) + ")";
  return "LIVE closed with code " + std::to_string(close.code);
}

}  // namespace

// Examples: "12" gives 12 s, while "7", "301", an empty or non-numeric text and bytes that are not
// UTF-8 all give the 8 s default.
std::chrono::seconds native_smoke_seconds(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return kDefaultSeconds;
  const auto n = parse_unsigned_decimal(value);
  if (!n || *n < 8 || *n > 300) return kDefaultSeconds;
  return std::chrono::seconds(*n);
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> run_native_live_smoke(std::string nick,
                                                                                        NativeSmokeOptions options) {
  using Clock = std::chrono::steady_clock;
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = build_live_http_client(executor, options.http);
  if (!client) co_return std::unexpected(client.error().message);

  auto packet_channel = make_channel<LivePacket>(kPacketSlots);
  PacketReceiver inbox = std::move(packet_channel.second);
  const auto seconds = platform::environment_value("VELMORA_NATIVE_LIVE_SMOKE_SECONDS");
  const auto window = options.listen.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
      native_smoke_seconds(seconds ? seconds->c_str() : nullptr)));
  // The overall deadline is fixed from the start, so the time spent connecting eats into the
  // grace. Example: an 8 s window and 25 s of grace end the test 33 s after this line, however
  // late the socket opens.
  const auto overall = Clock::now() + window + options.grace;

  auto work = [client = *client, nick = std::move(nick), packets = std::move(packet_channel.first),
               settings = std::move(options.connection)]() mutable {
    return run_native_connection(client, "native-smoke", std::move(nick), std::move(packets), std::move(settings));
  };
  bool opened = false;
  Clock::time_point listen_end = Clock::time_point::max();
  std::uint64_t chats = 0;
  std::optional<std::expected<std::uint64_t, std::string>> verdict;
  InboxHooks<LivePacket> hooks;
  hooks.on_item = [&](LivePacket& packet) {
    if (!opened && std::holds_alternative<LiveOpen>(packet.body)) {
      opened = true;
      std::fputs("Native TikTok WebSocket connected.\n", stdout);
      std::fflush(stdout);
      // The window counts from the first open packet, not from the start of the test; chats
      // counted before it still count.
      listen_end = Clock::now() + window;
    }
    if (const auto* event = std::get_if<LiveEvent>(&packet.body); event && event->kind == "chat") ++chats;
    return false;
  };
  // Until the socket opens, listen_end is time_point::max(), so only the overall deadline is
  // waited for.
  hooks.next_time = [&] { return std::min(overall, listen_end); };
  hooks.on_time = [&] {
    const auto now = Clock::now();
    if (now >= overall) {
      verdict = std::unexpected("Timed out, chat events: " + std::to_string(chats));
    } else if (opened && now >= listen_end) {
      if (chats == 0) {
        verdict = std::unexpected(std::string("No chat events"));
      } else {
        verdict = chats;
      }
    }
    return verdict.has_value();
  };
  auto loop = run_inbox_loop<LiveClose>(executor, std::move(work), inbox, std::move(hooks));
  InboxExit<LiveClose> exit = co_await std::move(loop);
  // A verdict comes first, even when the connection also ended. If there is no verdict and no
  // close, the generic 1011 text is returned.
  if (verdict) co_return std::move(*verdict);
  if (!exit.end) co_return std::unexpected(std::string("LIVE closed with code 1011"));
  co_return std::unexpected(close_text(*exit.end));
}

}  // namespace velmora::live
