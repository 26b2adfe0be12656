// GET "/__nevri/events": newline-delimited JSON, one app event per line, a
// bare line feed first and after every stretch of silence.
#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/task.hpp"
#include "native/server/detail/exchange.hpp"

namespace velmora::server::detail {

namespace {

constexpr std::string_view kKeepAliveLine = "\n";

}  // namespace

AnswerToWrite open_event_stream(const Site& site, const LocalServerOptions& options, unsigned version) {
  // The limit test and the subscription are one step, so requests arriving
  // together can never open more than the limit.
  auto rx = site.events->subscribe_if_fewer_than(options.max_event_listeners);
  if (!rx) {
    return {json_error_response(http::status::too_many_requests, "too-many-listeners", version), false};
  }
  auto watch = site.watch_event_stream ? site.watch_event_stream() : nullptr;
  auto guard = std::make_shared<EventStreamGuard>(std::move(*rx), std::move(watch));
  return {EventStreamStart{std::move(guard)}, false};
}

asio::awaitable<void> stream_events(std::shared_ptr<Conn> conn, std::shared_ptr<EventStreamGuard> guard,
                                    unsigned version, const LocalServerOptions& options) {
  auto& rx = guard->receiver();
  const bool chunked = version >= 11;

  EmptyResponse res{http::status::ok, version};
  res.set(http::field::content_type, "application/x-ndjson");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  http::response_serializer<http::empty_body> sr(res);
  {
    TimedWrite timed(*conn, options.write_timeout);
    auto head = co_await http::async_write_header(conn->stream, sr, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(head)) co_return;
  }

  const auto write_timeout = options.write_timeout;
  auto write_lines = [conn, chunked, write_timeout](const std::vector<asio::const_buffer>& data) -> asio::awaitable<bool> {
    TimedWrite timed(*conn, write_timeout);
    if (chunked) {
      auto chunk = http::make_chunk(data);
      auto w = co_await asio::async_write(conn->stream, chunk, asio::as_tuple(asio::use_awaitable));
      co_return !std::get<0>(w);
    }
    auto w = co_await asio::async_write(conn->stream, data, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(w);
  };
  auto write_line = [write_lines](std::string_view line) -> asio::awaitable<bool> {
    const std::vector<asio::const_buffer> one{asio::buffer(line.data(), line.size())};
    auto write = write_lines(one);
    co_return co_await std::move(write);
  };

  // The first byte leaves at once.
  {
    auto first = write_line(kKeepAliveLine);
    if (!co_await std::move(first)) co_return;
  }

  // A read that notices the client going away while no event is due. The
  // raw socket is used so the stream's write timer is not shared with it.
  auto scratch = std::make_shared<std::array<char, 512>>();
  Persistent<std::size_t> gone(conn->stream.get_executor(), [conn, scratch]() -> asio::awaitable<std::size_t> {
    auto buf = asio::buffer(*scratch);
    std::size_t n = co_await conn->stream.socket().async_read_some(buf, asio::use_awaitable);
    co_return n;
  });

  using Line = BroadcastReceiver<EventLine>::Value;
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::vector<Line> batch;
  std::vector<asio::const_buffer> buffers;

  bool ended_normally = false;
  for (;;) {
    // Queued lines go out without a wait; only an idle stream waits, with
    // one timer for the keep-alive rather than a timed race per line.
    if (!rx.is_ready() && !gone.is_ready()) {
      auto waiting = wait_any_ready_until(std::chrono::steady_clock::now() + options.keep_alive_interval, rx, gone);
      co_await std::move(waiting);
      if (!rx.is_ready() && !gone.is_ready()) {
        auto ka = write_line(kKeepAliveLine);
        if (!co_await std::move(ka)) break;
        continue;
      }
    }
    if (gone.is_ready()) {
      try {
        // Bytes after the request are ignored; a reader that ended without
        // a result (cancelled at shutdown) ends the stream too.
        if (!gone.try_take()) break;
        continue;
      } catch (const std::exception&) {
        break;  // the client closed the connection
      }
    }
    auto item = rx.try_receive();
    if (!item) continue;
    if (auto* line = std::get_if<Line>(&*item)) {
      // Lines already queued behind it leave in the same write, in order;
      // what is not a line is handled after that write.
      batch.clear();
      buffers.clear();
      batch.push_back(*line);  // the buffers stay alive for the write
      std::size_t bytes = (*line)->size();
      decltype(rx.try_receive()) after;
      while (bytes < kBatchBytes && rx.is_ready()) {
        after = rx.try_receive();
        auto* more = after ? std::get_if<Line>(&*after) : nullptr;
        if (more == nullptr) break;
        batch.push_back(*more);
        bytes += (*more)->size();
        after.reset();
      }
      for (const auto& l : batch) buffers.push_back(asio::buffer(l->data(), l->size()));
      auto w = write_lines(buffers);
      if (!co_await std::move(w)) break;
      if (!after) continue;
      item = std::move(after);
    }
    if (std::holds_alternative<Lagged>(*item)) continue;  // lost lines are skipped
    ended_normally = true;  // the broadcast is closed
    break;
  }
  if (ended_normally && chunked) {
    TimedWrite timed(*conn, options.write_timeout);
    auto last = http::make_chunk_last();
    auto w = co_await asio::async_write(conn->stream, last, asio::as_tuple(asio::use_awaitable));
    (void)w;
  }
}

}  // namespace velmora::server::detail
