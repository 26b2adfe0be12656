#include "native/live/native_connection.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete (which frees it correctly), and
// warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/net/websocket_client.hpp"
#include "native/live/live_event.hpp"
#include "native/live/room_lookup.hpp"

namespace velmora::live {

namespace {

using Clock = std::chrono::steady_clock;

LiveClose socket_failure(std::string_view reason) { return LiveClose{close_code::kSocketFailed, std::string(reason)}; }

// One write on the push socket: {4500, reason} when it fails or has not gone
// out within `timeout`.
boost::asio::awaitable<std::expected<void, LiveClose>> write_within(
    boost::asio::awaitable<std::expected<void, net::WsError>> write, std::string_view reason,
    std::chrono::milliseconds timeout) {
  auto timed = with_timeout(std::move(write), timeout);
  auto sent = co_await std::move(timed);
  if (!sent || !*sent) co_return std::unexpected(socket_failure(reason));
  co_return std::expected<void, LiveClose>{};
}

void trace_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Everything the loop keeps while the socket is open.
struct Session {
  EventOutlet out;
  std::int64_t room_id = 0;
  const NativeConnectionOptions* options = nullptr;
  std::unique_ptr<net::WebSocketClient> socket;
  PayloadDecoder payloads;
  std::int64_t seq = 1;
  bool trace = false;
  int trace_count = 0;
  Clock::time_point last_message;
  Clock::time_point socket_deadline;
  Clock::time_point events_deadline;
  Clock::time_point heartbeat_at;
  Clock::time_point streak_at;
  // Set when an idle limit was found passed: until then what the socket
  // already holds is read first. Cleared by every item read.
  std::optional<Clock::time_point> waiting_input_until;
  std::uint64_t frames_over_budget = 0;
};

using Step = std::expected<void, LiveClose>;

boost::asio::awaitable<Step> on_heartbeat(Session& s) {
  auto frame = encode_push_frame("hb", encode_heartbeat(s.room_id, s.seq), 0);
  auto send = send_frame_with_deadline(*s.socket, std::move(frame), "websocket-heartbeat", s.options->send_timeout);
  auto sent = co_await std::move(send);
  if (!sent) co_return sent;
  if (Clock::now() - s.last_message >= s.options->ping_after) {
    auto ping = write_within(s.socket->ping({}), "websocket-ping", s.options->send_timeout);
    auto pinged = co_await std::move(ping);
    if (!pinged) co_return pinged;
  }
  ++s.seq;
  co_return Step{};
}

// A frame whose decoded form would take more memory than its budget ends
// there; the session goes on. Said once per session (every time when tracing).
void note_frame_over_budget(Session& s, std::size_t payload_bytes) {
  ++s.frames_over_budget;
  if (s.frames_over_budget > 1 && !s.trace) return;
  trace_line("LIVE: a frame of " + std::to_string(payload_bytes) +
             " bytes was dropped: its decoded form would pass the memory allowed for it (" +
             std::to_string(kDecodeBudgetPerByte) + " bytes per byte of its payload)");
}

boost::asio::awaitable<Step> on_binary(Session& s, std::string message, Clock::time_point now) {
  auto frame = decode_push_frame(std::make_shared<const std::string>(std::move(message)));
  if (!frame) co_return Step{};
  if (s.trace && s.trace_count <= 7) {
    trace_line("LIVE wire frame: type=" + frame->payload_type + " encoding=" + frame->encoding +
               " size=" + std::to_string(frame->payload.size()));
    ++s.trace_count;
  }
  DecodeError refused;
  auto batch = s.payloads.decode(*frame, &refused);
  if (!batch) {
    if (refused.over_budget) note_frame_over_budget(s, frame->payload.size());
    co_return Step{};
  }
  if (batch_has_known_message(*batch)) s.events_deadline = now + s.options->events_idle;
  if (s.trace && s.trace_count <= 7) {
    std::string methods;
    for (std::size_t i = 0; i < batch->messages.size() && i < 8; ++i) {
      if (i > 0) methods += ", ";
      methods += batch->messages[i].method;
    }
    trace_line("LIVE decoded messages: " + methods);
  }
  if (batch->need_ack && frame->log_id != 0 && !batch->internal_ext.empty()) {
    auto ack = encode_push_frame("ack", batch->internal_ext, frame->log_id);
    auto send = send_frame_with_deadline(*s.socket, std::move(ack), "websocket-ack", s.options->send_timeout);
    auto sent = co_await std::move(send);
    if (!sent) co_return sent;
  }
  bool over_budget = false;
  auto op = forward_batch(s.out, *batch, now, &over_budget);
  auto sent = co_await std::move(op);
  if (over_budget) note_frame_over_budget(s, frame->payload.size());
  co_return sent;
}

// One item read from the socket.
boost::asio::awaitable<Step> on_socket_item(Session& s) {
  std::optional<net::WebSocketEvent> item = s.socket->events().try_receive();
  if (!item) co_return std::unexpected(socket_failure("websocket-closed"));
  switch (item->kind) {
    case net::WebSocketEvent::Kind::error:
      co_return std::unexpected(socket_failure("websocket-read"));
    case net::WebSocketEvent::Kind::close:
    case net::WebSocketEvent::Kind::end:
      co_return std::unexpected(socket_failure("websocket-closed"));
    default:
      break;
  }
  const auto now = Clock::now();
  s.waiting_input_until.reset();
  s.last_message = now;
  s.socket_deadline = now + s.options->socket_idle;
  if (item->kind == net::WebSocketEvent::Kind::ping) {
    // The reader answers every ping as it reads it; a pong of our own behind
    // that answer shows whether it could be written out in time. A peer that
    // stops reading fills the socket's buffers and the answer never leaves.
    auto flush = write_within(s.socket->pong(std::move(item->data)), "websocket-pong", s.options->send_timeout);
    co_return co_await std::move(flush);
  }
  // Text and pongs only count as activity.
  if (item->kind != net::WebSocketEvent::Kind::binary) co_return Step{};
  auto op = on_binary(s, std::move(item->data), now);
  co_return co_await std::move(op);
}

boost::asio::awaitable<LiveClose> run_loop(Session& s) {
  const auto& o = *s.options;
  const auto start = Clock::now();
  s.trace = std::getenv("VELMORA_NATIVE_LIVE_TRACE") != nullptr;
  s.last_message = start;
  s.socket_deadline = start + o.socket_idle;
  s.events_deadline = start + o.events_idle;
  s.heartbeat_at = start + o.heartbeat_interval;
  s.streak_at = start + o.streak_interval;
  auto& events = s.socket->events();
  const auto strand = co_await boost::asio::this_coro::executor;
  DeadlineWait deadline(strand);
  enum Source { kSocketIdle, kEventsIdle, kHeartbeat, kStreak, kItem, kSources };
  for (;;) {
    auto now = Clock::now();
    bool ready[kSources] = {now >= s.socket_deadline, now >= s.events_deadline, now >= s.heartbeat_at,
                            now >= s.streak_at, events.is_ready()};
    // An idle limit counts only when nothing the peer sent is waiting: after
    // the program could not run for a while, the timer and the data are
    // ready at once, and the data is read first.
    if (ready[kItem]) {
      ready[kSocketIdle] = ready[kEventsIdle] = false;
    } else if (ready[kSocketIdle] || ready[kEventsIdle]) {
      if (!s.waiting_input_until) {
        auto look = s.socket->input_waiting();
        const bool waiting = co_await std::move(look);
        now = Clock::now();
        s.waiting_input_until = waiting ? now + o.waiting_input_grace : now;
        continue;
      }
      if (now < *s.waiting_input_until) ready[kSocketIdle] = ready[kEventsIdle] = false;
    }
    // Several ready sources are taken starting from a random one, so none starves.
    const auto source = pick_ready(ready);
    if (!source) {
      auto next = std::min({s.heartbeat_at, s.streak_at});
      if (s.waiting_input_until && now < *s.waiting_input_until) {
        next = std::min(next, *s.waiting_input_until);
      } else {
        next = std::min({next, s.socket_deadline, s.events_deadline});
      }
      auto wait = deadline.until(next, events);
      co_await std::move(wait);
      continue;
    }
    Step step;
    switch (*source) {
      case kSocketIdle:
        co_return socket_failure("websocket-idle");
      case kEventsIdle:
        co_return socket_failure("websocket-events-idle");
      case kHeartbeat: {
        // A late tick delays the next one instead of catching up.
        s.heartbeat_at = std::max(s.heartbeat_at, now) + o.heartbeat_interval;
        auto op = on_heartbeat(s);
        step = co_await std::move(op);
        break;
      }
      case kStreak: {
        // Missed ticks are skipped.
        const auto behind = (now - s.streak_at) / o.streak_interval;
        s.streak_at += o.streak_interval * (behind + 1);
        auto op = forward_due_streaks(s.out, now);
        step = co_await std::move(op);
        break;
      }
      default: {
        auto op = on_socket_item(s);
        step = co_await std::move(op);
        break;
      }
    }
    if (!step) co_return step.error();
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, LiveClose>> send_frame_with_deadline(net::WebSocketClient& socket,
                                                                               std::string message,
                                                                               std::string_view reason,
                                                                               std::chrono::milliseconds timeout) {
  return write_within(socket.send_binary(std::move(message)), reason, timeout);
}

boost::asio::awaitable<LiveClose> run_native_connection(LiveHttpClient client, std::string id, std::string nick,
                                                        PacketSender packets, NativeConnectionOptions options) {
  // Lookup and signing, under one deadline.
  auto resolve = resolve_live_room(client, std::move(nick), options.endpoints);
  auto timed = with_timeout(std::move(resolve), options.prepare_timeout);
  auto resolved = co_await std::move(timed);
  if (!resolved) co_return LiveClose{close_code::kPrepareTimeout, "prepare-timeout"};
  if (!*resolved) co_return resolved->error();
  ResolvedRoom room = std::move(**resolved);

  // The push socket.
  net::WebSocketOptions ws;
  ws.handshake_timeout = options.connect_timeout;
  ws.max_message_size = options.max_message_size;
  ws.ca_file = options.ca_file;
  ws.host_overrides = options.host_overrides;
  auto executor = co_await boost::asio::this_coro::executor;
  auto connect = net::WebSocketClient::connect(executor, std::move(room.push_request.url),
                                          std::move(room.push_request.headers), std::move(ws));
  auto connected = co_await std::move(connect);
  if (!connected) {
    if (connected.error().code == net::WsErrc::timeout) co_return LiveClose{close_code::kPrepareTimeout, "websocket-timeout"};
    co_return LiveClose{close_code::kInternal, "websocket-handshake"};
  }

  Session s;
  s.out = EventOutlet{std::move(id), std::move(packets), StreakTracker(options.streaks)};
  s.room_id = room.room_id;
  s.options = &options;
  s.socket = std::move(*connected);

  // Enter the room with a fresh random identity.
  auto enter = new_enter_room(room.room_id);
  if (!enter) co_return LiveClose{close_code::kInternal, "random"};
  auto enter_frame = encode_push_frame("im_enter_room", encode_enter_room(*enter), 0);
  auto send = send_frame_with_deadline(*s.socket, std::move(enter_frame), "websocket-enter", options.send_timeout);
  auto entered = co_await std::move(send);
  if (!entered) co_return entered.error();

  // Tell the owner the connection is open.
  auto announce = send_to_renderer(s.out.packets, open_packet(s.out.id, room.room_id, room.avatar));
  auto announced = co_await std::move(announce);
  if (!announced) co_return announced.error();

  // Heartbeats and frames until the connection ends.
  auto loop = run_loop(s);
  co_return co_await std::move(loop);
}

}  // namespace velmora::live
