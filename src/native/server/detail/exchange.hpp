// Private to the local server: the Beast types and steps its parts share.
// Nothing outside src/native/server includes this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/async/broadcast.hpp"
#include "base/json.hpp"
#include "base/net/connection_limit.hpp"
#include "native/http_handoff/handoff.hpp"
#include "native/server/local_server.hpp"
#include "native/server/site.hpp"
#include "platform/file_ops.hpp"

namespace velmora::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using StringResponse = http::response<http::string_body>;
using EmptyResponse = http::response<http::empty_body>;
using FileResponse = http::response<http::file_body>;

// A JSON answer written from its pieces (dump_json_taking_long_strings), so
// a megabyte string of a reply goes to the socket without another copy.
struct JsonTextBody {
  using value_type = JsonText;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type buffers;
      for (std::string_view piece : body_.pieces()) buffers.emplace_back(piece.data(), piece.size());
      return std::make_pair(std::move(buffers), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};
using JsonTextResponse = http::response<JsonTextBody>;
using HeadParser = http::request_parser<http::empty_body>;
using RequestHead = http::request<http::empty_body>;

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : stream(std::move(s)), write_timer(stream.get_executor()) {}
  beast::tcp_stream stream;
  // The time limit of the write under way (TimedWrite).
  asio::steady_timer write_timer;
  std::uint64_t writes = 0;
  // Its place among the server's connections (held while it is open).
  std::unique_ptr<net::ConnectionLimit::Place> place;
  // It proved the session token: the web client's own connection.
  bool session_proven = false;

  // Ends the connection at once, with whatever it still waits for. The
  // pending operations are cancelled before the socket closes: on Windows a
  // close alone does not end a write the client does not take (under wine
  // it never ends, and the connection and its place are held for good).
  // The place is free from here on: the task may take a while to see it.
  void abort() {
    error_code ignored;
    auto& socket = stream.socket();
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (place) place->release();
  }
};

// While it lives the connection's write has `limit`; at it the connection
// is aborted. Writes use it instead of the stream's own time limit, which
// only closes the socket (see Conn::abort).
class TimedWrite {
 public:
  TimedWrite(Conn& conn, std::chrono::steady_clock::duration limit) : conn_(conn) {
    conn_.stream.expires_never();
    const std::uint64_t write = ++conn_.writes;
    conn_.write_timer.expires_after(limit);
    conn_.write_timer.async_wait([weak = conn_.weak_from_this(), write](error_code ec) {
      if (ec) return;
      auto conn = weak.lock();
      // Not a later write's limit: this one may have ended as it passed.
      if (conn && conn->writes == write) conn->abort();
    });
  }
  ~TimedWrite() {
    ++conn_.writes;
    conn_.write_timer.cancel();
  }
  TimedWrite(const TimedWrite&) = delete;
  TimedWrite& operator=(const TimedWrite&) = delete;

 private:
  Conn& conn_;
};

// While it lives the connection waits for its client (to send the rest of
// a body, to take an answer): past the bound it may be closed for a newcomer.
class WaitingForPeer {
 public:
  explicit WaitingForPeer(Conn& conn) : conn_(conn) { conn_.place->waiting(); }
  ~WaitingForPeer() { conn_.place->working(); }
  WaitingForPeer(const WaitingForPeer&) = delete;
  WaitingForPeer& operator=(const WaitingForPeer&) = delete;

 private:
  Conn& conn_;
};

// The memory that request bodies being read hold, all connections together,
// and the most they may hold. A body is charged for the room it is read
// into as it grows and gives it back when its request ends.
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t limit) : limit_(limit) {}
  // False when `bytes` more would pass the limit (unless `always`).
  bool take(std::uint64_t bytes, bool always) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (!always && (bytes > limit_ || held > limit_ - bytes)) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Runs `op`, a wait on another service for the client of `conn`: meanwhile
// the connection counts as waiting for its peer and a link it proved keeps
// no place; the client going (or the connection closed for a newcomer)
// cancels `op` at once, and false comes back. An exception of `op` comes
// out of it.
asio::awaitable<bool> wait_on_service(std::shared_ptr<Conn> conn, asio::awaitable<void> op);

class ConnServiceWait final : public ServiceWait {
 public:
  explicit ConnServiceWait(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<bool> wait_on_service(asio::awaitable<void> op) override {
    return detail::wait_on_service(conn_, std::move(op));
  }

 private:
  std::shared_ptr<Conn> conn_;
};

// The body of the request being handled, read from the connection as the
// handler asks for it. It takes over the head parser at the first read.
// Bodies share `memory`: one that would pass it fails as too large, except
// on the web client's own connections.
class BeastBodyReader final : public BodyReader {
 public:
  BeastBodyReader(Conn& conn, beast::flat_buffer& buffer, HeadParser& head, const LocalServerOptions& options,
                  BodyMemory& memory);
  ~BeastBodyReader() override { memory_.give_back(charged_); }
  BeastBodyReader(const BeastBodyReader&) = delete;
  BeastBodyReader& operator=(const BeastBodyReader&) = delete;
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(std::size_t limit) override;
  asio::awaitable<std::expected<bool, BodyError>> append_next_chunk(std::string& out, std::size_t limit) override;
  // The whole body has arrived (or there was none): the next request may follow.
  bool complete() const;
  // The body's framing was broken (a bad chunk line, an overlong trailer):
  // whatever the handler answered, the request is answered as malformed.
  bool malformed() const { return malformed_; }

 private:
  // Up to `size` bytes of the body into `data` (the own block when null);
  // 0 at its end.
  asio::awaitable<std::expected<std::size_t, BodyError>> read_some_into(char* data, std::size_t size,
                                                                        std::size_t limit);
  // A body of declared length, once the bytes that came with the head are
  // parsed: read from the socket straight into `data`, never past its end.
  asio::awaitable<std::expected<std::size_t, BodyError>> read_direct(char* data, std::size_t size);
  // Bytes of a declared body still to come when Beast is passed by.
  std::optional<std::uint64_t> direct_left() const;
  // The deadline of the next read: the next bytes within the stall time,
  // the body at its minimum pace and within its whole time.
  void arm_deadline();
  // The body has ended, or failed: the connection works on the request again.
  void body_done();
  // Charges the body for `bytes` in all; false when the memory of bodies
  // does not allow it.
  bool hold(std::uint64_t bytes);

  Conn& conn_;
  beast::flat_buffer& buffer_;
  HeadParser& head_;
  const LocalServerOptions& options_;
  BodyMemory& memory_;
  std::uint64_t charged_ = 0;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<std::uint64_t> declared_;
  bool expects_continue_ = false;
  std::optional<BodyError> failed_;
  bool malformed_ = false;
  // The limit of the read under way, the sizes of the chunks announced so
  // far, and whether one of them would pass it: a chunk is refused on its
  // size line, before its bytes come (Beast keeps a reference to the check).
  std::uint64_t limit_ = 0;
  std::uint64_t chunk_sizes_ = 0;
  bool chunk_over_limit_ = false;
  std::function<void(std::uint64_t, std::string_view, error_code&)> check_chunk_size_;
  std::uint64_t total_ = 0;
  std::uint64_t direct_read_ = 0;  // body bytes read past the parser
  std::chrono::steady_clock::time_point body_start_;
  bool done_ = false;
  std::vector<char> block_;
};

// What one open event stream holds. Released in this order: the receiver
// first (so the count the window controller reads no longer includes this
// stream), then the site's watch is told, then the watch goes.
class EventStreamGuard {
 public:
  EventStreamGuard(BroadcastReceiver<EventLine> rx, std::unique_ptr<EventStreamWatch> watch)
      : rx_(std::move(rx)), watch_(std::move(watch)) {}
  EventStreamGuard(const EventStreamGuard&) = delete;
  EventStreamGuard& operator=(const EventStreamGuard&) = delete;
  ~EventStreamGuard() {
    rx_.reset();
    if (watch_) watch_->stream_ended();
    watch_.reset();
  }
  BroadcastReceiver<EventLine>& receiver() { return rx_; }

 private:
  BroadcastReceiver<EventLine> rx_;
  std::unique_ptr<EventStreamWatch> watch_;
};

struct EventStreamStart {
  std::shared_ptr<EventStreamGuard> guard;
};

// A small web client file kept with its whole 200 answer to GET over
// HTTP/1.1, head and body, as the Beast answer would be written.
struct CachedFile {
  platform::EntryStatus status;  // the version of the file these bytes are
  std::string etag;
  std::string keep_alive_answer;
  std::string closing_answer;  // the same with "Connection: close"
};

// The static files of one server: its web client's folder, held once found,
// and the cached files, by their path under it. A file is read into the
// cache only through the folder (so it lay inside it) and only once its
// times are older than the settle time, so that a later change cannot hide
// in the same timestamp tick; every use compares the file's status first,
// and the cache holds that version only.
class StaticFileCache {
 public:
  explicit StaticFileCache(std::chrono::steady_clock::duration settle) : settle_(settle) {}
  // The server's web client folder (one per server: the first call's wins).
  const platform::ConfinedFolder& folder(const std::filesystem::path& web_root);
  std::shared_ptr<const CachedFile> find(const std::string& path, const platform::EntryStatus& status);
  // Whether a file of this status may be kept now.
  bool settled(const platform::EntryStatus& status) const;
  void keep(const std::string& path, std::shared_ptr<const CachedFile> file);

 private:
  std::chrono::steady_clock::duration settle_;
  std::once_flag folder_once_;
  std::unique_ptr<platform::ConfinedFolder> folder_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
  std::size_t bytes_ = 0;
};

struct CachedAnswer {
  std::shared_ptr<const CachedFile> file;
};

// The answer to one request, as the connection loop writes it.
struct AnswerToWrite {
  std::variant<StringResponse, EmptyResponse, FileResponse, JsonTextResponse, EventStreamStart, Answer, CachedAnswer>
      answer;
  bool close = false;  // close after answering, whatever the client asked
};

// One request being handled: the connection, its head and its body.
struct Exchange {
  std::shared_ptr<Conn> conn;
  HeadParser& head;
  BeastBodyReader body;
  const LocalServerOptions& options;
  StaticFileCache* static_files = nullptr;
};

std::optional<std::string_view> first_header(const http::fields& fields, std::string_view name);
std::string_view path_of(std::string_view target);
StringResponse json_error_response(http::status status, std::string_view text, unsigned version);

// The route handlers' view of the request; `body` reads from the connection.
Request make_request(const RequestHead& head, BodyReader& body);
// Writes a handler's answer; false when it could not be written whole. Sets
// answer.close when its framing leaves the connection unusable after it.
asio::awaitable<bool> write_answer(Conn& conn, Answer& answer, bool head_request, unsigned version, bool keep_alive,
                                   const LocalServerOptions& options);

// Writes a response held in memory, first what the socket takes at once:
// an asynchronous write completes through the scheduler even when every
// byte left at once, which costs a queue round (and often a hand-off to the
// other thread) per request, and a small answer nearly always fits. That
// first write is made on a socket in non-blocking mode, so it never waits
// for the client; the rest of a large answer is written asynchronously
// within the write timeout. False when it could not be written whole.
template <class Body>
asio::awaitable<bool> send_response(Conn& conn, http::response<Body>& res, const LocalServerOptions& options) {
  // A file goes out through send_file_response: Beast's own file body
  // writes a file with a call that waits until the client took all of it.
  static_assert(!std::is_same_v<Body, http::file_body>);
  http::response_serializer<Body> sr(res);
  error_code ec;
  auto& sock = conn.stream.socket();
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (!ec) http::write(sock, sr, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return false;
  if (sr.is_done()) co_return true;
  WaitingForPeer waiting(conn);
  TimedWrite timed(conn, options.write_timeout);
  auto w = co_await http::async_write(conn.stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(w);
}

// The same for an answer already in bytes.
inline asio::awaitable<bool> send_bytes(Conn& conn, std::string_view bytes, const LocalServerOptions& options) {
  error_code ec;
  auto& sock = conn.stream.socket();
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  std::size_t done = 0;
  if (!ec) done = asio::write(sock, asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return false;
  if (done == bytes.size()) co_return true;
  WaitingForPeer waiting(conn);
  TimedWrite timed(conn, options.write_timeout);
  auto w = co_await asio::async_write(conn.stream, asio::buffer(bytes.substr(done)), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(w);
}

// A file answer: its head and the file in blocks, every write asynchronous.
// False when it could not be written whole (the file shrank, the client
// went away or did not take it in time).
asio::awaitable<bool> send_file_response(Conn& conn, FileResponse& res, const LocalServerOptions& options);

// Every request after its head arrived: the Host check, the native routes,
// the site's routes, its fixed pages and the static web client.
asio::awaitable<AnswerToWrite> handle_local_request(const Site& site, Exchange& exchange);
// POST "/__nevri/rpc/<name>" once the session gate has passed.
asio::awaitable<AnswerToWrite> run_command(const Site& site, Exchange& exchange, std::string name);
// GET and HEAD from the web client folder.
AnswerToWrite serve_web_client(const Site& site, const RequestHead& req, StaticFileCache* cache = nullptr);
// GET "/__nevri/events" once the session gate has passed.
AnswerToWrite open_event_stream(const Site& site, const LocalServerOptions& options, unsigned version);
asio::awaitable<void> stream_events(std::shared_ptr<Conn> conn, std::shared_ptr<EventStreamGuard> guard,
                                    unsigned version, const LocalServerOptions& options);

}  // namespace velmora::server::detail
