#include "native/live/native_smoke.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete (which frees it correctly), and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"
#include "native/live/live_event.hpp"

namespace velmora::live {

namespace {

constexpr std::chrono::seconds kDefaultSeconds{8};
constexpr std::size_t kPacketSlots = 64;

std::string close_text(const LiveClose& close) {
  if (close.reason) return *close.reason + " (" + std::to_string(close.code) + ")";
  return "LIVE closed with code " + std::to_string(close.code);
}

}  // namespace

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

  auto packet_channel = make_channel<Json>(kPacketSlots);
  PacketSender packets = std::move(packet_channel.first);
  Receiver<Json> inbox = std::move(packet_channel.second);
  auto close_channel = make_channel<LiveClose>(1);
  Sender<LiveClose> close_tx = std::move(close_channel.first);
  Receiver<LiveClose> close_rx = std::move(close_channel.second);
  const auto window = options.listen.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(native_smoke_seconds(std::getenv("VELMORA_NATIVE_LIVE_SMOKE_SECONDS"))));
  const auto overall = Clock::now() + window + options.grace;

  // The connection ends with this function: its task is aborted on the way out.
  TaskHandle connection = TaskHandle::spawn(
      executor, [client = *client, nick = std::move(nick), packets = std::move(packets),
                 close_tx = std::move(close_tx), settings = std::move(options.connection)](AbortToken) mutable
      -> boost::asio::awaitable<void> {
        auto run = run_native_connection(client, "native-smoke", std::move(nick), std::move(packets),
                                         std::move(settings));
        LiveClose close = co_await std::move(run);
        auto report = close_tx.send(std::move(close));
        co_await std::move(report);
      });
  struct Stop {
    TaskHandle& task;
    ~Stop() { task.abort(); }
  } stop{connection};

  bool opened = false;
  bool watching_packets = true;
  Clock::time_point listen_end = Clock::time_point::max();
  std::uint64_t chats = 0;
  enum Source { kClosed, kOverall, kListen, kPacket, kSources };
  for (;;) {
    const auto now = Clock::now();
    const bool ready[kSources] = {close_rx.is_ready(), now >= overall, opened && now >= listen_end,
                                  watching_packets && inbox.is_ready()};
    const auto source = pick_ready(ready);
    if (!source) {
      const auto next = std::min(overall, listen_end);
      if (watching_packets) {
        auto wait = wait_any_ready_until(next, close_rx, inbox);
        co_await std::move(wait);
      } else {
        auto wait = wait_any_ready_until(next, close_rx);
        co_await std::move(wait);
      }
      continue;
    }
    switch (*source) {
      case kClosed: {
        auto close = close_rx.try_receive();
        if (!close) co_return std::unexpected(std::string("LIVE closed with code 1011"));
        co_return std::unexpected(close_text(*close));
      }
      case kOverall:
        co_return std::unexpected("Timed out, chat events: " + std::to_string(chats));
      case kListen:
        if (chats == 0) co_return std::unexpected(std::string("No chat events"));
        co_return chats;
      default: {
        auto packet = inbox.try_receive();
        if (!packet) {
          watching_packets = false;  // every sender is gone
          break;
        }
        if (!opened && json_path(*packet, {"kind"}) == "open") {
          opened = true;
          std::fputs("Native TikTok WebSocket connected.\n", stdout);
          std::fflush(stdout);
          listen_end = Clock::now() + window;
        }
        if (json_path(*packet, {"data", "event"}) == "chat") ++chats;
        break;
      }
    }
  }
}

}  // namespace velmora::live
