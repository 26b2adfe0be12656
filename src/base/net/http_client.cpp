/*
 * Sends HTTP/1.1 requests over pooled connections with Boost.Asio coroutines and Beast. open runs
 * prepare to check the request and build the message, takes an idle connection for the target's
 * pool key or makes one, and runs run_head on it, retrying once on a fresh connection when a
 * reused one failed before any answer arrived. run_head connects when needed, exchanges the head,
 * picks decoders and reads a small body that came with the head; HttpBodyStream then serves the
 * rest through next_chunk or read_all, and fetch joins open and read_all. ClientRegistry ties
 * every client to its execution context so pools are dropped at shutdown.
 */
#include "base/net/http_client.hpp"

#include <algorithm>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/net/content_decoder.hpp"
#include "base/async/strand_call.hpp"
#include "base/net/detail/http_exchange.hpp"
#include "base/net/detail/transport.hpp"
#include "base/net/http_limits.hpp"
#include "base/text.hpp"

namespace velmora::net {

using namespace detail;
namespace http = boost::beast::http;

namespace {

// Headers the client writes itself; a caller's copy is dropped.
bool is_framing_header(std::string_view name) {
  // Matched case-insensitively, so "Host" and "host" are both dropped by prepare.
  return ascii_iequals(name, "host") || ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

}  // namespace

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Letters, digits and the listed punctuation only; bytes are unsigned, so any byte above 0x7F
    // fails, and an empty name fails before the loop.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the only control byte allowed; bytes above 0x7F pass, and an empty value is valid.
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
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }
std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  return find_header_values(headers, name);
}

std::optional<std::string> redirect_target(const HttpResponse& response, std::string_view request_url) {
  // Only 300 to 399 count; a 3xx without a non-empty, valid Location, or with a request URL that
  // does not parse or resolve, gives nothing.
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

// Consumes the request's body. Caller headers are checked and inserted in their order, duplicates
// kept, so one bad header fails the whole request as invalid_request. Deadlines count from
// `start`, taken by open before this call.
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
    // The flags let a caller's own User-Agent or Accept-Encoding win over the client's defaults.
    has_agent = has_agent || ascii_iequals(h.name, "user-agent");
    has_encoding = has_encoding || ascii_iequals(h.name, "accept-encoding");
    p.req.insert(h.name, h.value);
  }
  if (!has_agent && !o.user_agent.empty()) p.req.set(http::field::user_agent, o.user_agent);
  p.decode = r.decode_body;
  // A caller's own Accept-Encoding is sent as it stands even when decoding is asked for.
  if (p.decode && !has_encoding) p.req.set(http::field::accept_encoding, "gzip, deflate, br");
  if (!o.keep_alive) p.req.set(http::field::connection, "close");
  p.head = ascii_iequals(r.method, "HEAD");
  const bool bodyless_method = ascii_iequals(r.method, "GET") || p.head;
  p.req.body() = std::move(r.body);
  // Content-Length goes out for any non-empty body and for any method but GET and HEAD, so a POST
  // with an empty body sends "Content-Length: 0".
  if (!p.req.body().empty() || !bodyless_method) p.req.content_length(p.req.body().size());
  p.limit = r.body_limit.value_or(o.default_body_limit);
  p.deadline = start + r.timeout.value_or(o.total_timeout);
  // The connect deadline never passes the total one: total 30 s with connect 5 s gives start + 5
  // s; with connect 60 s it is capped at start + 30 s.
  p.connect_deadline = o.connect_timeout ? std::min(p.deadline, start + *o.connect_timeout) : p.deadline;
  return p;
}

// Declared here because finish_head uses it before its definition below.
bool split_encodings(std::string_view value, std::vector<std::string>& out);

// A caller on a strand never runs two of its handlers at once, so a pooled
// connection (whose sockets are owned by one request at a time) can complete
// its operations on the caller's strand: no hop to the connection's strand
// and back, which cost two thread hand-offs per request. Other callers (a
// coroutine on the bare io_context with several threads) go through the
// connection's strand, where Beast's timers and socket handlers stay
// serialised.
template <class T>
asio::awaitable<T> on_connection(PooledConnection& c, asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  if (runs_on_strand(ex)) co_return co_await std::move(op);
  auto strand = c.strand;
  auto call = run_on_strand(strand, std::move(op));
  co_return co_await std::move(call);
}

// What the head decides for the body: whether the connection may be reused,
// and the decoders in order.
std::optional<HttpError> finish_head(StreamImpl* x, const Prepared& p, const HttpClientOptions& o) {
  // A connection is reusable only when the client keeps alive and the parser says the answer
  // allows it.
  x->reusable = o.keep_alive && x->parser->keep_alive();
  if (!p.decode || p.head || x->status == 204 || x->status == 304) return std::nullopt;
  std::vector<std::string> encodings;
  for (auto v : find_header_values(x->headers, "content-encoding")) split_encodings(v, encodings);
  // Content-Encoding lists codings in the order they were applied, so decoders are built in
  // reverse: "gzip, br" makes a br decoder first, then gzip, each held to p.limit.
  for (auto it = encodings.rbegin(); it != encodings.rend(); ++it) {
    auto d = ContentDecoder::create(*it, p.limit);
    if (!d) return HttpError{HttpErrc::decode_failed, false, "unknown content encoding " + *it};
    x->decoders.push_back(std::move(d));
  }
  return std::nullopt;
}

asio::awaitable<Chunk> run_chunk(StreamImpl* x);

// A body of known length that came whole with the head (most answers are
// small) is read on the same hop, so the connection goes back to the pool
// before the caller asks for the body, and the body costs no further hop.
asio::awaitable<void> read_arrived_body(StreamImpl* x, const Prepared& p) {
  // Answers without a body are skipped. Chunked or close-delimited bodies (no remaining length)
  // are left for later unless the parser is already done.
  if (p.head || x->status == 204 || x->status == 304) co_return;
  auto& parser = *x->parser;
  const auto left = parser.content_length_remaining();
  // E.g. Content-Length 120 with 120 bytes already buffered is read now; with 50 buffered it is
  // left to the caller.
  if (!parser.is_done() && (!left || *left > x->conn->buffer.size())) co_return;
  std::string whole;
  for (;;) {
    auto reading = run_chunk(x);
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      // A read error is kept for take_ready or next_chunk to report; whatever arrived before it is
      // still stored in ready.
      x->ready_error = std::move(chunk.error());
      break;
    }
    if (!*chunk) break;
    if (whole.empty()) whole = std::move(**chunk);
    else whole.append(**chunk);
  }
  x->ready = std::move(whole);
}

asio::awaitable<std::optional<HttpError>> run_head(StreamImpl* x, Prepared* p, const HttpClientOptions* o) {
  const HostOverrides* overrides = &o->host_overrides;
  PooledConnection& c = *x->conn;
  // Only a fresh connection connects here; connected is set after TCP and TLS both succeed, so a
  // failed attempt never looks connected.
  if (!c.connected) {
    auto failed = co_await connect_tcp(c.lowest(), p->target, *overrides, p->connect_deadline);
    if (!failed && c.tls) failed = co_await handshake_tls(*c.tls, p->target, p->connect_deadline);
    if (failed) {
      static constexpr HttpErrc kCodes[] = {HttpErrc::resolve_failed, HttpErrc::connect_failed, HttpErrc::tls_failed};
      static constexpr std::string_view kWhat[] = {"resolve", "connect", "tls"};
      // stage indexes both tables, so it must be 0, 1 or 2 in the order resolve, connect, tls; a
      // timeout at any stage is reported as timeout.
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
  std::optional<HttpError> failed;
  if (c.tls) {
    auto exchange = exchange_head(*c.tls, x, p);
    failed = co_await std::move(exchange);
  } else {
    auto exchange = exchange_head(*c.plain, x, p);
    failed = co_await std::move(exchange);
  }
  // Decoders are chosen only after the head exchange succeeded; any failure here skips the body
  // read.
  if (!failed) failed = finish_head(x, *p, *o);
  if (failed) co_return failed;
  auto arrived = read_arrived_body(x, *p);
  co_await std::move(arrived);
  co_return std::nullopt;
}

// Reads from whichever stream the connection has; a system_error marks the stream broken, so the
// connection is not reused and later reads give body_failed.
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
  // A finished stream returns at once; otherwise the loop appends chunks until the end, handing
  // off to read_rest_direct once direct_read_fits says the rest can be read straight.
  if (x->finished) co_return std::nullopt;
  for (;;) {
    if (direct_read_fits(x)) {
      auto rest = read_rest_direct(x, limit, body);
      co_return co_await std::move(rest);
    }
    auto chunk = co_await run_chunk(x);
    if (!chunk) co_return chunk.error();
    if (!*chunk) co_return std::nullopt;
    const std::string& piece = **chunk;
    // Subtracting avoids overflowing the sum, which needs body already within limit. E.g. limit
    // 100, body 90, piece 15: 15 > 10 gives body_too_large and closes the connection.
    if (piece.size() > limit - body->size()) {
      x->broken = true;
      co_return HttpError{HttpErrc::body_too_large, false, "body over the limit"};
    }
    body->append(piece);
  }
}

// Splits on commas, trims each item and drops empty items and "identity": "gzip, identity,,br"
// yields gzip and br. It always returns true.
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

namespace {

// The body read with the head, within `limit` in all: appended to `body`.
std::optional<HttpError> take_ready(StreamImpl* x, std::size_t limit, std::string* body) {
  // std::exchange empties ready, so the arrived piece is taken at most once; when body is empty it
  // is moved in rather than copied.
  if (x->ready) {
    std::string piece = *std::exchange(x->ready, std::nullopt);
    if (piece.size() > limit - body->size()) {
      x->broken = true;
      return HttpError{HttpErrc::body_too_large, false, "body over the limit"};
    }
    if (body->empty()) *body = std::move(piece);
    else body->append(piece);
  }
  // An error kept from the head's read is returned once and breaks the stream, after any piece
  // that came before it was appended.
  if (x->ready_error) {
    x->broken = true;
    return *std::exchange(x->ready_error, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpBodyStream::take_arrived_body() {
  Impl* x = impl_.get();
  // Nothing unless the body finished with the head and without error; a finished stream with no
  // stored piece yields an empty string.
  if (!x->finished || x->ready_error) return std::nullopt;
  return std::move(x->ready).value_or(std::string());
}

void HttpBodyStream::reuse_storage(std::string spare) {
  Impl* x = impl_.get();
  // Only a buffer larger than the current one replaces it; a smaller spare is dropped.
  if (spare.capacity() > x->block.capacity()) x->block = std::move(spare);
}

asio::awaitable<Chunk> HttpBodyStream::next_chunk() {
  Impl* x = impl_.get();
  // An empty stored piece is not handed out as a chunk; it is dropped and the end or an error is
  // reported instead.
  if (x->ready && !x->ready->empty()) co_return std::optional<std::string>(*std::exchange(x->ready, std::nullopt));
  x->ready.reset();
  if (x->ready_error) {
    x->broken = true;
    co_return std::unexpected(*std::exchange(x->ready_error, std::nullopt));
  }
  if (x->finished) co_return std::nullopt;
  // After a failure, or once the connection is gone, every call gives body_failed.
  if (x->broken || !x->conn) co_return std::unexpected(HttpError{HttpErrc::body_failed, false, "body already failed"});
  auto op = run_chunk(x);
  auto call = on_connection(*x->conn, std::move(op));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpBodyStream::read_all(HttpResponse response,
                                                                               std::size_t limit) {
  Impl* x = impl_.get();
  // The piece read with the head is counted against the limit first, so the limit covers the whole
  // body.
  if (auto failed = take_ready(x, limit, &response.body)) co_return std::unexpected(std::move(*failed));
  if (!x->finished) {
    if (x->broken || !x->conn) co_return std::unexpected(HttpError{HttpErrc::body_failed, false, "body already failed"});
    std::optional<HttpError> failed;
    try {
      auto op = run_read_all(x, limit, &response.body);
      auto call = on_connection(*x->conn, std::move(op));
      failed = co_await std::move(call);
    } catch (const boost::system::system_error& e) {
      x->broken = true;
      failed = make_error(HttpErrc::cancelled, e.code(), "body");
    }
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  co_return response;
}

std::shared_ptr<const void> preload_default_tls_trust() {
  // An empty path asks for the default trust only; the context is returned as an opaque pointer,
  // null on failure.
  auto ctx = shared_tls_context("");
  if (!ctx) return nullptr;
  return *ctx;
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
  // Asio keys services by this id, so use_service makes one registry per execution context.
  static inline asio::execution_context::id id;
  explicit ClientRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<HttpClient::Impl>& client) {
    std::lock_guard lk(mu_);
    // Entries are weak, so the registry never keeps a client alive; expired ones are pruned on
    // each add.
    std::erase_if(clients_, [](const auto& w) { return w.expired(); });
    clients_.push_back(client);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Impl>> clients;
    {
      std::lock_guard lk(mu_);
      // The list is swapped out under the lock and drop_pool runs outside it; clients already
      // destroyed are skipped.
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
  // A TLS context that cannot be built fails with its error text; otherwise the new client
  // registers with its executor's context.
  auto ctx = shared_tls_context(options.ca_file);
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
  // Sums the idle connections over all pool keys under the lock.
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

asio::awaitable<std::expected<HttpBodyStream, HttpError>> HttpClient::open(HttpRequest request) {
  // The start is taken before prepare, so every deadline counts from the call.
  const auto start = Clock::now();
  auto prepared = prepare(request, impl_->options, start);
  if (!prepared) co_return std::unexpected(prepared.error());
  Prepared& p = *prepared;
  {
    std::lock_guard lk(impl_->mu);
    // A client whose context has shut down refuses the request before any connection is taken.
    if (impl_->context_gone) co_return std::unexpected(HttpError{HttpErrc::client_failed, false, "the runtime has stopped"});
  }
  auto x = std::make_unique<StreamImpl>();
  x->client = impl_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt takes a pooled connection; the retry always opens a fresh one.
    x->conn = attempt == 0 ? impl_->take_idle(p.target.pool_key) : nullptr;
    if (!x->conn) x->conn = impl_->make_connection(p.target);
    // Read before run_head, which marks a fresh connection connected; only an idle pooled
    // connection counts as reused.
    const bool reused = x->conn->connected;
    // Parser, headers and decoders are cleared so nothing from a failed first attempt leaks into
    // the retry.
    x->reset_parser();
    x->headers.clear();
    x->decoders.clear();
    std::optional<HttpError> failed;
    try {
      auto op = run_head(x.get(), &p, &impl_->options);
      auto call = on_connection(*x->conn, std::move(op));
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
    // Timeouts and cancellations are never retried, and the second attempt's error is always
    // returned.
    if (!stale || attempt == 1) co_return std::unexpected(*failed);
  }
  co_return HttpBodyStream(std::move(x));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::fetch(HttpRequest request) {
  // Read before the request is moved into open.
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
  // The early check uses Content-Length only when the body is not decoded, since that header
  // counts encoded bytes while the limit counts decoded ones.
  if (has_body && (!decoding || !stream.header("content-encoding"))) {
    // A declared length over the limit fails before any of the body is read.
    if (auto cl = stream.header("content-length")) {
      const auto n = parse_http_decimal(*cl);
      // E.g. a default limit of 8,388,608 with "Content-Length: 10000000" fails at once.
      if (n && *n > limit) co_return std::unexpected(HttpError{HttpErrc::body_too_large, false, "declared length"});
      // One buffer for the declared body instead of a copy per doubling
      // (bounded: a declared length is only a claim).
      if (n) response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 64u << 20)));
    }
  }
  // The reserved buffer travels in response, and read_all appends the body to it.
  co_return co_await stream.read_all(std::move(response), limit);
}

}  // namespace velmora::net
