#include "base/net/http_client.hpp"

#include <algorithm>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/net/content_decoder.hpp"
#include "base/async/strand_call.hpp"
#include "base/net/detail/transport.hpp"
#include "base/net/http_limits.hpp"
#include "base/text.hpp"

namespace velmora::net {

using namespace detail;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
// The largest piece of a streamed body (topped up from bytes already waiting).
constexpr std::size_t kBodyBlock = 256 * 1024;
// A piece is topped up from bytes already waiting while this much room is left
// (one TLS record's payload).
constexpr std::size_t kTopUpRoom = 16 * 1024;

HttpError make_error(HttpErrc code, const error_code& ec, std::string_view what) {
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

// Headers the client writes itself; a caller's copy is dropped.
bool is_framing_header(std::string_view name) {
  return ascii_iequals(name, "host") || ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

}  // namespace

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view http_errc_name(HttpErrc code) {
  switch (code) {
    case HttpErrc::invalid_request: return "invalid-request";
    case HttpErrc::resolve_failed: return "resolve-failed";
    case HttpErrc::connect_failed: return "connect-failed";
    case HttpErrc::tls_failed: return "tls-failed";
    case HttpErrc::send_failed: return "send-failed";
    case HttpErrc::receive_failed: return "receive-failed";
    case HttpErrc::timeout: return "timeout";
    case HttpErrc::body_failed: return "body-failed";
    case HttpErrc::body_too_large: return "body-too-large";
    case HttpErrc::decode_failed: return "decode-failed";
    case HttpErrc::cancelled: return "cancelled";
    case HttpErrc::client_failed: return "client-failed";
    case HttpErrc::redirect_failed: return "redirect-failed";
  }
  return "unknown";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }
std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  return find_header_values(headers, name);
}

std::optional<std::string> redirect_target(const HttpResponse& response, std::string_view request_url) {
  if (response.status < 300 || response.status > 399) return std::nullopt;
  auto location = response.header("location");
  if (!location || location->empty() || !is_valid_header_value(*location)) return std::nullopt;
  auto base = parse_absolute_url(request_url);
  if (!base) return std::nullopt;
  auto resolved = resolve_url(*base, *location);
  if (!resolved) return std::nullopt;
  return std::string(resolved->buffer());
}

namespace {

// One kept-alive connection. Its sockets are bound to its own strand, and
// every operation on it runs in a coroutine on that strand.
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
    char b;
    const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Bytes the peer has sent that no read has taken yet.
bool bytes_waiting(PooledConnection& c) {
  error_code ec;
  const std::size_t n = c.lowest().socket().available(ec);
  return !ec && n > 0;
}

}  // namespace

struct HttpClient::Impl {
  asio::any_io_executor ex;
  HttpClientOptions options;
  std::shared_ptr<ssl::context> tls_ctx;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConnection>>> idle;
  bool context_gone = false;  // guarded by mu

  std::unique_ptr<PooledConnection> take_idle(const std::string& key) {
    std::vector<std::unique_ptr<PooledConnection>> stale;
    std::unique_ptr<PooledConnection> found;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      const auto now = Clock::now();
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

  void give_back(std::unique_ptr<PooledConnection> c) {
    if (!options.keep_alive) return;
    c->idle_since = Clock::now();
    std::unique_ptr<PooledConnection> evicted;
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
    std::unordered_map<std::string, std::vector<std::unique_ptr<PooledConnection>>> dropped;
    std::lock_guard lk(mu);
    context_gone = true;
    dropped.swap(idle);
  }

  std::unique_ptr<PooledConnection> make_connection(const Target& t) {
    // The buffer's bound also caps chunk lines and trailers (http_limits.hpp).
    auto c = std::make_unique<PooledConnection>(
        PooledConnection{asio::make_strand(ex), nullptr, nullptr, beast::flat_buffer(kHttpHeadLimit), t.pool_key});
    if (t.tls) {
      c->tls = std::make_unique<TlsStream>(asio::any_io_executor(c->strand), *tls_ctx);
    } else {
      c->plain = std::make_unique<TcpStream>(asio::any_io_executor(c->strand));
    }
    // Beast reads at most the buffer's free capacity at a time: without room
    // a large body arrives in reads of a few hundred bytes.
    c->buffer.reserve(kReadBlock);
    return c;
  }
};

namespace {

struct Prepared {
  Target target;
  http::request<http::string_body> req;
  bool head = false;
  bool decode = false;
  std::size_t limit = kDefaultBodyLimit;
  Clock::time_point deadline;
  Clock::time_point connect_deadline;
};

}  // namespace

struct HttpBodyStream::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<PooledConnection> conn;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::vector<std::unique_ptr<ContentDecoder>> decoders;  // applied in order
  bool reusable = false;
  bool finished = false;
  bool broken = false;
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string block;  // the piece being read; handed out whole
  std::optional<HttpError> pending_error;  // met while topping up a piece; reported next

  void reset_parser() {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
  }
};

namespace {

using StreamImpl = HttpBodyStream::Impl;
using Chunk = std::expected<std::optional<std::string>, HttpError>;

std::expected<Prepared, HttpError> prepare(HttpRequest& r, const HttpClientOptions& o, Clock::time_point start) {
  auto target = make_target(r.url, false);
  if (!target) return std::unexpected(HttpError{HttpErrc::invalid_request, false, "not an absolute http(s) URL"});
  if (!is_http_token(r.method)) return std::unexpected(HttpError{HttpErrc::invalid_request, false, "bad method"});
  Prepared p;
  p.target = std::move(*target);
  p.req.version(11);
  p.req.method_string(r.method);
  p.req.target(p.target.target);
  p.req.set(http::field::host, p.target.host_header);
  bool has_agent = false, has_encoding = false;
  for (const auto& h : r.headers) {
    if (!is_http_token(h.name) || !is_valid_header_value(h.value)) {
      return std::unexpected(HttpError{HttpErrc::invalid_request, false, "bad header " + sanitize_utf8(h.name)});
    }
    if (is_framing_header(h.name)) continue;
    has_agent = has_agent || ascii_iequals(h.name, "user-agent");
    has_encoding = has_encoding || ascii_iequals(h.name, "accept-encoding");
    p.req.insert(h.name, h.value);
  }
  if (!has_agent && !o.user_agent.empty()) p.req.set(http::field::user_agent, o.user_agent);
  p.decode = r.decode_body;
  if (p.decode && !has_encoding) p.req.set(http::field::accept_encoding, "gzip, deflate, br");
  if (!o.keep_alive) p.req.set(http::field::connection, "close");
  p.head = ascii_iequals(r.method, "HEAD");
  const bool bodyless_method = ascii_iequals(r.method, "GET") || p.head;
  p.req.body() = std::move(r.body);
  if (!p.req.body().empty() || !bodyless_method) p.req.content_length(p.req.body().size());
  p.limit = r.body_limit.value_or(o.default_body_limit);
  p.deadline = start + r.timeout.value_or(o.total_timeout);
  p.connect_deadline = o.connect_timeout ? std::min(p.deadline, start + *o.connect_timeout) : p.deadline;
  return p;
}

template <class Stream>
asio::awaitable<std::optional<HttpError>> exchange_head(Stream& stream, StreamImpl* x, Prepared* p) {
  PooledConnection& c = *x->conn;
  c.lowest().expires_at(p->deadline);
  auto written = co_await http::async_write(stream, p->req, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(written)) co_return make_error(HttpErrc::send_failed, std::get<0>(written), "send");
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
    // A body length read two ways: the answer cannot be trusted, nor the connection after it.
    if (auto fault = framing_fault(msg, false)) co_return HttpError{HttpErrc::receive_failed, false, std::string(*fault)};
  }
  x->status = static_cast<int>(msg.result_int());
  x->reason = std::string(msg.reason());
  for (const auto& f : msg) x->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  co_return std::nullopt;
}

asio::awaitable<std::optional<HttpError>> run_head(StreamImpl* x, Prepared* p, HostOverrides const* overrides) {
  PooledConnection& c = *x->conn;
  if (!c.connected) {
    auto failed = co_await connect_tcp(c.lowest(), p->target, *overrides, p->connect_deadline);
    if (!failed && c.tls) failed = co_await handshake_tls(*c.tls, p->target, p->connect_deadline);
    if (failed) {
      static constexpr HttpErrc kCodes[] = {HttpErrc::resolve_failed, HttpErrc::connect_failed, HttpErrc::tls_failed};
      static constexpr std::string_view kWhat[] = {"resolve", "connect", "tls"};
      const auto i = static_cast<int>(failed->stage);
      auto e = make_error(kCodes[i], failed->ec, kWhat[i]);
      if (failed->timed_out) {
        e.code = HttpErrc::timeout;
        e.timed_out = true;
      }
      co_return e;
    }
    c.connected = true;
  }
  if (c.tls) co_return co_await exchange_head(*c.tls, x, p);
  co_return co_await exchange_head(*c.plain, x, p);
}

// One read of body bytes into the block from `offset` on: the error, and how
// many bytes arrived.
template <class Stream>
asio::awaitable<std::pair<error_code, std::size_t>> read_body_some(Stream& stream, StreamImpl* x, std::size_t offset) {
  PooledConnection& c = *x->conn;
  auto& parser = *x->parser;
  if (x->block.size() != kBodyBlock) {
    // Its bytes are about to be overwritten: no need to clear them first.
    x->block.resize_and_overwrite(kBodyBlock, [](char*, std::size_t n) { return n; });
  }
  parser.get().body().data = x->block.data() + offset;
  parser.get().body().size = x->block.size() - offset;
  // Beast sizes each read by the buffer's free room (at least 512 bytes);
  // room for a whole block keeps large bodies from arriving in 512-byte reads.
  // Capped at the buffer's bound: reserving past it throws.
  if (c.buffer.capacity() - c.buffer.size() < kReadBlock) {
    c.buffer.reserve(std::min(c.buffer.max_size(), c.buffer.size() + kReadBlock));
  }
  auto r = co_await http::async_read_some(stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
  error_code ec = std::get<0>(r);
  if (ec == http::error::need_buffer) ec = {};
  if (ec == ssl::error::stream_truncated && parser.need_eof()) {
    // A body that ends with the connection: the peer skipped close_notify.
    ec = {};
    parser.put_eof(ec);
    x->reusable = false;
  }
  co_return std::pair{ec, x->block.size() - offset - parser.get().body().size};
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
      x->finished = true;
      if (x->reusable && !x->broken) {
        c.lowest().expires_never();
        x->client->give_back(std::move(x->conn));
      }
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
    // A full piece leaves with its buffer; a small one is copied, so a queue
    // of small pieces does not hold a whole block each.
    std::string piece;
    if (n >= kBodyBlock / 2) {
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

asio::awaitable<Chunk> run_chunk(StreamImpl* x) {
  try {
    if (x->conn->tls) co_return co_await read_chunk(*x->conn->tls, x);
    co_return co_await read_chunk(*x->conn->plain, x);
  } catch (const boost::system::system_error& e) {
    x->broken = true;
    co_return std::unexpected(make_error(HttpErrc::cancelled, e.code(), "body"));
  }
}

// The whole body within `limit`, read in one coroutine on the connection's
// strand (one hop instead of one per chunk).
asio::awaitable<std::optional<HttpError>> run_read_all(StreamImpl* x, std::size_t limit, std::string* body) {
  for (;;) {
    auto chunk = co_await run_chunk(x);
    if (!chunk) co_return chunk.error();
    if (!*chunk) co_return std::nullopt;
    const std::string& piece = **chunk;
    if (piece.size() > limit - body->size()) {
      x->broken = true;
      co_return HttpError{HttpErrc::body_too_large, false, "body over the limit"};
    }
    body->append(piece);
  }
}

bool split_encodings(std::string_view value, std::vector<std::string>& out) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = trim_white_space(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.empty() || ascii_iequals(item, "identity")) continue;
    out.emplace_back(item);
  }
  return true;
}

}  // namespace

HttpBodyStream::HttpBodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpBodyStream::~HttpBodyStream() = default;
HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;
HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&&) noexcept = default;
int HttpBodyStream::status() const { return impl_->status; }
const std::string& HttpBodyStream::reason() const { return impl_->reason; }
const std::vector<HttpHeader>& HttpBodyStream::headers() const { return impl_->headers; }
std::optional<std::string_view> HttpBodyStream::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}
std::vector<std::string_view> HttpBodyStream::header_values(std::string_view name) const {
  return find_header_values(impl_->headers, name);
}

asio::awaitable<Chunk> HttpBodyStream::next_chunk() {
  Impl* x = impl_.get();
  if (x->finished) co_return std::nullopt;
  if (x->broken || !x->conn) co_return std::unexpected(HttpError{HttpErrc::body_failed, false, "body already failed"});
  auto op = run_chunk(x);
  auto strand = x->conn->strand;
  auto call = run_on_strand(strand, std::move(op));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpBodyStream::read_all(HttpResponse response,
                                                                               std::size_t limit) {
  Impl* x = impl_.get();
  if (!x->finished) {
    if (x->broken || !x->conn) co_return std::unexpected(HttpError{HttpErrc::body_failed, false, "body already failed"});
    std::optional<HttpError> failed;
    try {
      auto op = run_read_all(x, limit, &response.body);
      auto strand = x->conn->strand;
      auto call = run_on_strand(strand, std::move(op));
      failed = co_await std::move(call);
    } catch (const boost::system::system_error& e) {
      x->broken = true;
      failed = make_error(HttpErrc::cancelled, e.code(), "body");
    }
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  co_return response;
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

namespace {

// A service of the execution context the clients run on. When the context
// shuts down (the runtime goes), every client still alive drops its pooled
// connections while their sockets' context still exists, and refuses
// further requests, so a client may outlive the runtime that ran it.
class ClientRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ClientRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<HttpClient::Impl>& client) {
    std::lock_guard lk(mu_);
    std::erase_if(clients_, [](const auto& w) { return w.expired(); });
    clients_.push_back(client);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Impl>> clients;
    {
      std::lock_guard lk(mu_);
      clients.swap(clients_);
    }
    for (auto& w : clients) {
      if (auto client = w.lock()) client->drop_pool();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
};

}  // namespace

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(asio::any_io_executor ex,
                                                                         HttpClientOptions options) {
  auto ctx = make_tls_context(options.ca_file);
  if (!ctx) return std::unexpected(HttpError{HttpErrc::client_failed, false, ctx.error()});
  auto impl = std::make_shared<Impl>();
  impl->ex = std::move(ex);
  impl->options = std::move(options);
  impl->tls_ctx = std::move(*ctx);
  asio::use_service<ClientRegistry>(asio::query(impl->ex, asio::execution::context)).add(impl);
  return std::make_shared<HttpClient>(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

asio::awaitable<std::expected<HttpBodyStream, HttpError>> HttpClient::open(HttpRequest request) {
  const auto start = Clock::now();
  auto prepared = prepare(request, impl_->options, start);
  if (!prepared) co_return std::unexpected(prepared.error());
  Prepared& p = *prepared;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->context_gone) co_return std::unexpected(HttpError{HttpErrc::client_failed, false, "the runtime has stopped"});
  }
  auto x = std::make_unique<StreamImpl>();
  x->client = impl_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    x->conn = attempt == 0 ? impl_->take_idle(p.target.pool_key) : nullptr;
    if (!x->conn) x->conn = impl_->make_connection(p.target);
    const bool reused = x->conn->connected;
    x->reset_parser();
    x->headers.clear();
    std::optional<HttpError> failed;
    try {
      auto op = run_head(x.get(), &p, &impl_->options.host_overrides);
      auto strand = x->conn->strand;
      auto call = run_on_strand(strand, std::move(op));
      failed = co_await std::move(call);
    } catch (const boost::system::system_error& e) {
      failed = make_error(HttpErrc::cancelled, e.code(), "request");
    }
    if (!failed) break;
    // A kept-alive connection the server dropped just before our request is
    // retried once on a fresh one, when no byte of an answer had arrived.
    const bool stale = reused && !failed->timed_out && failed->code != HttpErrc::cancelled &&
                       (failed->code == HttpErrc::send_failed ||
                        (failed->code == HttpErrc::receive_failed && !x->parser->got_some()));
    if (!stale || attempt == 1) co_return std::unexpected(*failed);
  }
  x->reusable = impl_->options.keep_alive && x->parser->keep_alive();
  if (p.decode && !p.head && x->status != 204 && x->status != 304) {
    std::vector<std::string> encodings;
    for (auto v : find_header_values(x->headers, "content-encoding")) split_encodings(v, encodings);
    for (auto it = encodings.rbegin(); it != encodings.rend(); ++it) {
      auto d = ContentDecoder::create(*it, p.limit);
      if (!d) co_return std::unexpected(HttpError{HttpErrc::decode_failed, false, "unknown content encoding " + *it});
      x->decoders.push_back(std::move(d));
    }
  }
  co_return HttpBodyStream(std::move(x));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::fetch(HttpRequest request) {
  const std::size_t limit = request.body_limit.value_or(impl_->options.default_body_limit);
  const bool decoding = request.decode_body;
  const bool head = ascii_iequals(request.method, "HEAD");
  auto opened = co_await open(std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  HttpBodyStream& stream = *opened;
  HttpResponse response;
  response.status = stream.status();
  response.reason = stream.reason();
  response.headers = stream.headers();
  const bool has_body = !head && stream.status() != 204 && stream.status() != 304;
  if (has_body && (!decoding || !stream.header("content-encoding"))) {
    // A declared length over the limit fails before any of the body is read.
    if (auto cl = stream.header("content-length")) {
      std::uint64_t n = 0;
      bool digits = !cl->empty();
      for (char ch : *cl) {
        if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (digits && n > limit) co_return std::unexpected(HttpError{HttpErrc::body_too_large, false, "declared length"});
    }
  }
  co_return co_await stream.read_all(std::move(response), limit);
}

}  // namespace velmora::net
