// The request and answer exchange of the HTTP client: shared by
// http_client.cpp, which runs it over plain TCP, and http_client_tls.cpp,
// which instantiates it over TLS (the two together took over a minute to
// compile as one file).
#pragma once

#include <algorithm>
#include <expected>
#include <iterator>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/net/content_decoder.hpp"
#include "base/net/detail/transport.hpp"
#include "base/net/http_client.hpp"
#include "base/net/http_limits.hpp"

namespace velmora::net {

namespace detail {

namespace http = boost::beast::http;

constexpr std::size_t kReadBlock = 64 * 1024;
// The largest piece of a streamed body (topped up from bytes already waiting).
constexpr std::size_t kBodyBlock = 256 * 1024;
// A piece is topped up from bytes already waiting while this much room is left
// (one TLS record's payload).
constexpr std::size_t kTopUpRoom = 16 * 1024;
// The first block of a body of unknown length (chunked, or up to the close).
constexpr std::size_t kOpenBlock = 16 * 1024;

inline HttpError make_error(HttpErrc code, const error_code& ec, std::string_view what) {
  HttpError e;
  e.code = code;
  e.message = std::string(what);
  if (ec) {
    e.message += ": ";
    e.message += ec.message();
  }
  if (is_cancelled(ec)) e.code = HttpErrc::cancelled;
  if (is_timeout(ec)) {
    e.timed_out = true;
    if (code != HttpErrc::body_failed) e.code = HttpErrc::timeout;
  }
  return e;
}

// One kept-alive connection, owned by one request at a time. Its sockets are
// bound to its own strand; a request whose caller is on a strand runs its
// operations there instead, others run them in a coroutine on this strand.
struct PooledConnection {
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  std::string key;
  bool connected = false;
  Clock::time_point idle_since{};

  TcpStream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection the server has closed (or written to) is not reused.
  bool looks_alive() {
    if (!connected || buffer.size() != 0) return false;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    // A peek that would block: nothing sent, nothing closed. The socket is
    // put back in the mode it had, which Asio's own operations track apart;
    // one already non-blocking (plain connections, after their first write)
    // costs no switch either way.
    error_code ec;
    const bool was_non_blocking = sock.non_blocking();
    if (!was_non_blocking) sock.non_blocking(true, ec);
    if (ec) return false;
    char b;
    sock.receive(asio::buffer(&b, 1), asio::socket_base::message_peek, ec);
    error_code restore;
    if (!was_non_blocking) sock.non_blocking(false, restore);
    return ec == asio::error::would_block;
  }
};

// Bytes the peer has sent that no read has taken yet.
inline bool bytes_waiting(PooledConnection& c) {
  error_code ec;
  const std::size_t n = c.lowest().socket().available(ec);
  return !ec && n > 0;
}

struct Prepared {
  Target target;
  http::request<http::string_body> req;
  bool head = false;
  bool decode = false;
  std::size_t limit = kDefaultBodyLimit;
  Clock::time_point deadline;
  Clock::time_point connect_deadline;
};

}  // namespace detail

struct HttpClient::Impl {
  detail::asio::any_io_executor ex;
  HttpClientOptions options;
  std::shared_ptr<detail::ssl::context> tls_ctx;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<detail::PooledConnection>>> idle;
  bool context_gone = false;  // guarded by mu

  std::unique_ptr<detail::PooledConnection> take_idle(const std::string& key) {
    std::vector<std::unique_ptr<detail::PooledConnection>> stale;
    std::unique_ptr<detail::PooledConnection> found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      const auto now = detail::Clock::now();
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since <= options.idle_timeout && c->looks_alive()) {
          found = std::move(c);
        } else {
          stale.push_back(std::move(c));
        }
      }
    }
    return found;  // stale connections close here, outside the lock
  }

  void give_back(std::unique_ptr<detail::PooledConnection> c) {
    if (!options.keep_alive) return;
    c->idle_since = detail::Clock::now();
    std::unique_ptr<detail::PooledConnection> evicted;
    std::lock_guard lk(mu);
    if (context_gone) return;
    auto& list = idle[c->key];
    if (list.size() >= options.max_idle_per_origin && !list.empty()) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    if (options.max_idle_per_origin > 0) list.push_back(std::move(c));
  }

  // The execution context is shutting down: its sockets must go now, and
  // nothing may be started on it again.
  void drop_pool() {
    std::unordered_map<std::string, std::vector<std::unique_ptr<detail::PooledConnection>>> dropped;
    std::lock_guard lk(mu);
    context_gone = true;
    dropped.swap(idle);
  }

  std::unique_ptr<detail::PooledConnection> make_connection(const detail::Target& t) {
    // The buffer's bound also caps chunk lines and trailers (http_limits.hpp).
    auto c = std::make_unique<detail::PooledConnection>(
        detail::PooledConnection{detail::asio::make_strand(ex), nullptr, nullptr, detail::beast::flat_buffer(kHttpHeadLimit), t.pool_key});
    if (t.tls) {
      c->tls = std::make_unique<detail::TlsStream>(detail::asio::any_io_executor(c->strand), *tls_ctx);
    } else {
      c->plain = std::make_unique<detail::TcpStream>(detail::asio::any_io_executor(c->strand));
    }
    // Beast reads at most the buffer's free capacity at a time: without room
    // a large body arrives in reads of a few hundred bytes.
    c->buffer.reserve(detail::kReadBlock);
    return c;
  }
};

struct HttpBodyStream::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<detail::PooledConnection> conn;
  std::optional<detail::http::response_parser<detail::http::buffer_body>> parser;
  std::vector<std::unique_ptr<ContentDecoder>> decoders;  // applied in order
  bool reusable = false;
  bool finished = false;
  bool broken = false;
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string block;  // the piece being read; handed out whole
  // Block size while the body's length is unknown: grows while pieces fill it.
  std::size_t open_block = detail::kOpenBlock;
  std::optional<HttpError> pending_error;  // met while topping up a piece; reported next
  // A body that had wholly arrived with the head, read on the same hop:
  // handed out first, then `ready_error` if reading it failed.
  std::optional<std::string> ready;
  std::optional<HttpError> ready_error;

  void reset_parser() {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
  }
};

namespace detail {

using StreamImpl = HttpBodyStream::Impl;
using Chunk = std::expected<std::optional<std::string>, HttpError>;

// Writes what the socket takes at once without waiting: false on a failure
// other than a full send buffer. An asynchronous write completes through the
// scheduler even when the bytes left at once, which costs a queue round (and
// often a thread hand-off) per request; a request head nearly always fits.
// Plain TCP only: a TLS engine cannot take back a record half written.
inline bool write_at_once(TcpStream& stream, http::request_serializer<http::string_body>& sr, error_code& ec) {
  auto& sock = stream.socket();
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (!ec) http::write(sock, sr, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return !ec;
}

template <class Stream>
asio::awaitable<std::optional<HttpError>> exchange_head(Stream& stream, StreamImpl* x, Prepared* p) {
  PooledConnection& c = *x->conn;
  c.lowest().expires_at(p->deadline);
  http::request_serializer<http::string_body> sr(p->req);
  if constexpr (std::is_same_v<Stream, TcpStream>) {
    error_code ec;
    if (Clock::now() < p->deadline && !write_at_once(stream, sr, ec)) {
      co_return make_error(HttpErrc::send_failed, ec, "send");
    }
  }
  if (!sr.is_done()) {
    auto written = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) co_return make_error(HttpErrc::send_failed, std::get<0>(written), "send");
  }
  for (;;) {
    if (p->head) x->parser->skip(true);
    auto read = co_await http::async_read_header(stream, c.buffer, *x->parser, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) co_return make_error(HttpErrc::receive_failed, std::get<0>(read), "answer");
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    const unsigned code = x->parser->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    x->reset_parser();
  }
  const auto& msg = x->parser->get();
  const bool bodyless = p->head || msg.result_int() == 204 || msg.result_int() == 304;
  if (!bodyless) {
    // A body length read two ways (or a coding we do not decode): the answer
    // cannot be trusted, nor the connection after it.
    if (auto fault = framing_fault(msg, false)) {
      co_return HttpError{HttpErrc::receive_failed, false, std::string(fault->reason)};
    }
  }
  x->status = static_cast<int>(msg.result_int());
  x->reason = std::string(msg.reason());
  x->headers.reserve(x->headers.size() + static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) x->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  co_return std::nullopt;
}

// One read of body bytes into the block from `offset` on: the error, and how
// many bytes arrived.
template <class Stream>
asio::awaitable<std::pair<error_code, std::size_t>> read_body_some(Stream& stream, StreamImpl* x, std::size_t offset) {
  PooledConnection& c = *x->conn;
  auto& parser = *x->parser;
  if (offset == 0) {
    // A block the size of what is left of a known length (most answers are
    // small: a block of the largest size per answer costs more than the
    // rest of the request), else one that grows while pieces fill it.
    std::size_t want = x->open_block;
    if (auto left = parser.content_length_remaining()) {
      want = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kBodyBlock));
    }
    // Its bytes are about to be overwritten: no need to clear them first.
    if (x->block.size() != want) x->block.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
  }
  parser.get().body().data = x->block.data() + offset;
  parser.get().body().size = x->block.size() - offset;
  // Beast sizes each read by the buffer's free room (at least 512 bytes);
  // room for a whole block keeps large bodies from arriving in 512-byte reads.
  // Capped at the buffer's bound: reserving past it throws.
  if (c.buffer.capacity() - c.buffer.size() < kReadBlock) {
    c.buffer.reserve(std::min(c.buffer.max_size(), c.buffer.size() + kReadBlock));
  }
  error_code ec;
  if (c.buffer.size() != 0) {
    // Bytes that came with the head (or with an earlier read) are parsed
    // here: an asynchronous read would hand them over through the scheduler.
    const std::size_t used = parser.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    const bool progress = used != 0 || parser.is_done();
    if (ec != http::error::need_more && (ec || progress)) {
      co_return std::pair{ec, x->block.size() - offset - parser.get().body().size};
    }
    ec = {};
  }
  auto r = co_await http::async_read_some(stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
  ec = std::get<0>(r);
  if (ec == http::error::need_buffer) ec = {};
  if (ec == ssl::error::stream_truncated && parser.need_eof()) {
    // A body that ends with the connection: the peer skipped close_notify.
    ec = {};
    parser.put_eof(ec);
    x->reusable = false;
  }
  co_return std::pair{ec, x->block.size() - offset - parser.get().body().size};
}

// The body is whole: a connection fit for reuse goes back to the pool.
inline void finish_body(StreamImpl* x) {
  x->finished = true;
  if (x->reusable && !x->broken) {
    x->conn->lowest().expires_never();
    x->client->give_back(std::move(x->conn));
  }
}

template <class Stream>
asio::awaitable<Chunk> read_chunk(Stream& stream, StreamImpl* x) {
  PooledConnection& c = *x->conn;
  auto& parser = *x->parser;
  if (x->pending_error) {
    x->broken = true;
    co_return std::unexpected(*std::exchange(x->pending_error, std::nullopt));
  }
  for (;;) {
    if (parser.is_done()) {
      std::string tail;
      for (auto& d : x->decoders) {
        if (!tail.empty()) {
          std::string next;
          const auto st = d->feed(tail, next);
          if (st == ContentDecoder::Status::too_large) co_return std::unexpected(HttpError{HttpErrc::body_too_large, false, "decoded body over the limit"});
          if (st != ContentDecoder::Status::ok) co_return std::unexpected(HttpError{HttpErrc::decode_failed, false, "corrupt compressed body"});
          tail = std::move(next);
        }
        if (d->finish() != ContentDecoder::Status::ok) {
          x->broken = true;
          co_return std::unexpected(HttpError{HttpErrc::decode_failed, false, "truncated compressed body"});
        }
      }
      finish_body(x);
      co_return std::nullopt;
    }
    auto first = read_body_some(stream, x, 0);
    auto [ec, n] = co_await std::move(first);
    if (ec) {
      x->broken = true;
      co_return std::unexpected(make_error(HttpErrc::body_failed, ec, "body"));
    }
    if (n == 0) continue;
    // More of a large body may already be waiting on the socket: gather it
    // into the same block (fewer, larger pieces). An error here is handed
    // out with the next piece, after the bytes already read.
    while (!parser.is_done() && x->block.size() - n >= kTopUpRoom && bytes_waiting(c)) {
      auto more = read_body_some(stream, x, n);
      auto [more_ec, m] = co_await std::move(more);
      if (more_ec) {
        x->pending_error = make_error(HttpErrc::body_failed, more_ec, "body");
        break;
      }
      n += m;
    }
    if (n == x->block.size() && x->open_block < kBodyBlock) x->open_block *= 2;
    // A full piece leaves with its buffer; a small one is copied, so a queue
    // of small pieces does not hold a whole block each.
    std::string piece;
    if (n >= x->block.size() / 2) {
      piece = std::move(x->block);
      piece.resize(n);
      x->block.clear();
    } else {
      piece.assign(x->block.data(), n);
    }
    for (auto& d : x->decoders) {
      std::string next;
      const auto st = d->feed(piece, next);
      if (st != ContentDecoder::Status::ok) {
        x->broken = true;
        if (st == ContentDecoder::Status::too_large) {
          co_return std::unexpected(HttpError{HttpErrc::body_too_large, false, "decoded body over the limit"});
        }
        co_return std::unexpected(HttpError{HttpErrc::decode_failed, false, "corrupt compressed body"});
      }
      piece = std::move(next);
    }
    if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
  }
}

// Whether the rest of the body can be read past Beast: plain TCP, no
// decoding, a declared length, and nothing left in the connection's buffer.
inline bool direct_read_fits(StreamImpl* x) {
  if (!x->conn || !x->conn->plain || !x->decoders.empty() || x->pending_error) return false;
  auto& parser = *x->parser;
  return !parser.is_done() && !parser.chunked() && parser.content_length_remaining() && x->conn->buffer.size() == 0;
}

// The rest of a body of declared length (direct_read_fits) read from the
// socket straight behind what `body` holds: through Beast it would pass the
// connection's buffer in 64 KiB reads and be copied twice more.
inline asio::awaitable<std::optional<HttpError>> read_rest_direct(StreamImpl* x, std::size_t limit, std::string* body) {
  PooledConnection& c = *x->conn;
  const std::uint64_t left = *x->parser->content_length_remaining();
  if (left > limit - std::min(limit, body->size())) {
    x->broken = true;
    co_return HttpError{HttpErrc::body_too_large, false, "body over the limit"};
  }
  const std::size_t start = body->size();
  const auto size = static_cast<std::size_t>(left);
  body->resize_and_overwrite(start + size, [n = start + size](char*, std::size_t) { return n; });
  std::size_t got = 0;
  while (got < size) {
    auto [ec, n] = co_await c.plain->async_read_some(asio::buffer(body->data() + start + got, size - got),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      body->resize(start + got);
      x->broken = true;
      // As Beast reports a body cut short.
      if (ec == asio::error::eof) ec = http::error::partial_message;
      co_return make_error(HttpErrc::body_failed, ec, "body");
    }
    got += n;
  }
  finish_body(x);
  co_return std::nullopt;
}

// Instantiated over TLS in http_client_tls.cpp only.
extern template asio::awaitable<std::optional<HttpError>> exchange_head<detail::TlsStream>(TlsStream&, StreamImpl*, Prepared*);
extern template asio::awaitable<Chunk> read_chunk<detail::TlsStream>(TlsStream&, StreamImpl*);

}  // namespace detail

}  // namespace velmora::net
