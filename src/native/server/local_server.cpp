#include "native/server/local_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/async/task.hpp"
#include "base/text.hpp"
#include "native/commands/dispatch.hpp"
#include "native/server/http_rules.hpp"
#include "native/server/native_context.hpp"

namespace velmora::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using StringResponse = http::response<http::string_body>;
using EmptyResponse = http::response<http::empty_body>;
using FileResponse = http::response<http::file_body>;
using HeadParser = http::request_parser<http::empty_body>;

constexpr std::string_view kKeepAliveLine = "\n";

// What one open event stream holds. Released in this order: the receiver
// first (so the count the window controller reads no longer includes this
// stream), then EventStreamClosed offered without waiting, then the sender.
class EventStreamGuard {
 public:
  EventStreamGuard(BroadcastReceiver<AppEventLine> rx, Sender<DesktopRequest> tx)
      : rx_(std::move(rx)), tx_(std::move(tx)) {}
  EventStreamGuard(const EventStreamGuard&) = delete;
  EventStreamGuard& operator=(const EventStreamGuard&) = delete;
  ~EventStreamGuard() {
    rx_.reset();
    if (tx_) (void)tx_.try_send(DesktopRequest(desktop_request::EventStreamClosed{}));
    tx_.reset();
  }
  BroadcastReceiver<AppEventLine>& receiver() { return rx_; }

 private:
  BroadcastReceiver<AppEventLine> rx_;
  Sender<DesktopRequest> tx_;
};

struct EventStreamStart {
  std::shared_ptr<EventStreamGuard> guard;
};

struct Outcome {
  std::variant<StringResponse, EmptyResponse, FileResponse, EventStreamStart> answer;
  bool close = false;  // close after answering (a body was left unread)
  bool body_read = false;  // the handler read the whole body itself
};

StringResponse json_error_response(http::status status, std::string_view text, unsigned version) {
  StringResponse res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = json_error_body(text);
  res.prepare_payload();
  return res;
}

template <class Response>
void add_security_headers(Response& res) {
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set(http::field::cache_control, "no-cache");
}

std::optional<std::string_view> first_header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  std::string_view path = q == std::string_view::npos ? target : target.substr(0, q);
  return path.empty() ? std::string_view("/") : path;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The most one range answer carries; the browser asks again for the rest.
constexpr std::uint64_t kMaxRangeAnswer = 4 * 1024 * 1024;

std::optional<std::string> read_file_part(const std::filesystem::path& file, std::uint64_t offset,
                                          std::uint64_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != length) return std::nullopt;
  return out;
}

// A validator from the file's size and modification time.
std::string entity_tag(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  return buf;
}

// If-None-Match: "*" or a comma-separated list of tags (weak ones compare
// by their opaque part).
bool etag_matches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// The static branch: GET and HEAD from the web client folder, everything
// with the security headers; other methods 405.
Outcome serve_web_client(const NativeContext& ctx, const http::request<http::empty_body>& req) {
  const unsigned version = req.version();
  const auto method = req.method();
  if (method != http::verb::get && method != http::verb::head) {
    return {json_error_response(http::status::method_not_allowed, "Method not allowed", version), false};
  }
  auto not_found = [&] {
    StringResponse res{http::status::not_found, version};
    add_security_headers(res);
    res.content_length(0);
    return Outcome{std::move(res), false};
  };
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);
  auto file = static_file_path(ctx.web_root, path);
  if (!file) return not_found();

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return not_found();
  if (S_ISDIR(st.st_mode)) {
    // A folder named without its final slash: send the browser to the
    // address that serves its index.html.
    StringResponse res{http::status::moved_permanently, version};
    std::string location(path);
    location.push_back('/');
    const auto q = target.find('?');
    if (q != std::string_view::npos) location.append(target.substr(q));
    res.set(http::field::location, location);
    add_security_headers(res);
    res.content_length(0);
    return {std::move(res), false};
  }
  if (!S_ISREG(st.st_mode)) return not_found();

  const std::string_view type = mime_type_for(*file);
  // "no-cache" makes the browser ask again on every load; the validator
  // lets an unchanged file answer 304 without its body.
  const std::string etag = entity_tag(st);
  if (auto match = first_header(req, "If-None-Match"); match && etag_matches(*match, etag)) {
    EmptyResponse res{http::status::not_modified, version};
    res.set(http::field::etag, etag);
    add_security_headers(res);
    return {std::move(res), false};
  }
  if (method == http::verb::head) {
    EmptyResponse res{http::status::ok, version};
    res.set(http::field::content_type, type);
    res.set(http::field::etag, etag);
    add_security_headers(res);
    res.content_length(static_cast<std::uint64_t>(st.st_size));
    return {std::move(res), false};
  }
  // One byte range, for media the browser plays from the web client. An
  // If-Range that does not name this version asks for the whole file.
  if (auto range_header = first_header(req, "Range")) {
    auto if_range = first_header(req, "If-Range");
    if (!if_range || *if_range == etag) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const RangeRequest range = parse_byte_range(*range_header, size, kMaxRangeAnswer);
      if (range.kind == RangeKind::unsatisfiable) {
        StringResponse res{http::status::range_not_satisfiable, version};
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        add_security_headers(res);
        res.content_length(0);
        return {std::move(res), false};
      }
      if (range.kind == RangeKind::partial) {
        auto part = read_file_part(*file, range.range.first, range.range.last - range.range.first + 1);
        if (!part) return not_found();
        StringResponse res{http::status::partial_content, version};
        res.set(http::field::content_type, type);
        res.set(http::field::etag, etag);
        res.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                                std::to_string(range.range.last) + "/" + std::to_string(size));
        add_security_headers(res);
        res.body() = std::move(*part);
        res.prepare_payload();
        return {std::move(res), false};
      }
    }
  }
  http::file_body::value_type body;
  error_code ec;
  body.open(file->c_str(), beast::file_mode::scan, ec);
  if (ec) return not_found();
  FileResponse res{http::status::ok, version};
  res.set(http::field::content_type, type);
  res.set(http::field::etag, etag);
  res.set(http::field::accept_ranges, "bytes");
  add_security_headers(res);
  res.body() = std::move(body);
  res.prepare_payload();
  return {std::move(res), false};
}

}  // namespace

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  Impl(asio::any_io_executor e, LocalServerOptions o) : ex(std::move(e)), acceptor(ex), options(o) {}

  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
  };

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  LocalServerOptions options;
  std::uint16_t port = 0;
  TaskHandle accept_task;

  std::mutex conns_mutex;
  std::vector<std::weak_ptr<Conn>> conns;
  bool stopped = false;

  // False once the server is stopping; the connection is then not served.
  bool track(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(conns_mutex);
    if (stopped) return false;
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
    return true;
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<NativeContext> ctx, AbortToken abort);
  // `self` keeps the server state alive for as long as the connection runs.
  asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<NativeContext> ctx,
                                         std::shared_ptr<Conn> conn);
  asio::awaitable<Outcome> handle_local_request(std::shared_ptr<NativeContext> ctx, std::shared_ptr<Conn> conn,
                                                beast::flat_buffer& buffer, HeadParser& parser);
  asio::awaitable<Outcome> run_command(std::shared_ptr<NativeContext> ctx, std::shared_ptr<Conn> conn,
                                       beast::flat_buffer& buffer, HeadParser& parser, std::string name);
  Outcome open_event_stream(NativeContext& ctx, unsigned version);
  asio::awaitable<void> stream_events(std::shared_ptr<Conn> conn, std::shared_ptr<EventStreamGuard> guard,
                                      unsigned version);
};

asio::awaitable<void> LocalServer::Impl::accept_loop(std::shared_ptr<NativeContext> ctx, AbortToken abort) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!abort.aborted()) {
    auto strand = asio::make_strand(ex);
    auto accepted = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    const error_code ec = std::get<0>(accepted);
    if (abort.aborted() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Too many open files and the like pass; the listener stays.
      pause.expires_after(std::chrono::milliseconds(50));
      auto paused = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(paused)) break;
      continue;
    }
    auto conn = std::make_shared<Conn>(tcp::socket(std::move(std::get<1>(accepted))));
    error_code ignored;
    conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    if (!track(conn)) break;
    auto cex = conn->stream.get_executor();
    asio::co_spawn(cex, serve_connection(shared_from_this(), ctx, conn), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
}

asio::awaitable<void> LocalServer::Impl::serve_connection(std::shared_ptr<Impl> self,
                                                          std::shared_ptr<NativeContext> ctx,
                                                          std::shared_ptr<Conn> conn) {
  (void)self;
  beast::flat_buffer buffer;
  bool linger = false;  // a body was left unread
  try {
    for (;;) {
      HeadParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(boost::none);  // bodies are bounded per route
      conn->stream.expires_after(options.idle_timeout);
      auto head = co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      const error_code hec = std::get<0>(head);
      if (hec) {
        if (hec != http::error::end_of_stream && hec != asio::error::eof && hec != beast::error::timeout &&
            hec != asio::error::operation_aborted && hec != asio::error::connection_reset) {
          // A malformed head: answer once and close.
          auto res = json_error_response(http::status::bad_request, "Bad request", 11);
          res.keep_alive(false);
          conn->stream.expires_after(options.write_timeout);
          auto w = co_await http::async_write(conn->stream, res, asio::as_tuple(asio::use_awaitable));
          (void)w;
        }
        break;
      }
      const bool client_keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();

      auto handling = handle_local_request(ctx, conn, buffer, parser);
      Outcome outcome = co_await std::move(handling);
      // Bytes of a body that was not read must never be taken as the next request.
      const bool body_left = outcome.close || !(outcome.body_read || parser.is_done());
      const bool keep = client_keep_alive && !body_left;

      if (auto* start = std::get_if<EventStreamStart>(&outcome.answer)) {
        auto guard = start->guard;
        auto streaming = stream_events(conn, std::move(guard), version);
        co_await std::move(streaming);
        break;
      }
      bool write_ok = true;
      conn->stream.expires_after(options.write_timeout);
      if (auto* s = std::get_if<StringResponse>(&outcome.answer)) {
        s->keep_alive(keep);
        auto w = co_await http::async_write(conn->stream, *s, asio::as_tuple(asio::use_awaitable));
        write_ok = !std::get<0>(w);
      } else if (auto* e = std::get_if<EmptyResponse>(&outcome.answer)) {
        e->keep_alive(keep);
        auto w = co_await http::async_write(conn->stream, *e, asio::as_tuple(asio::use_awaitable));
        write_ok = !std::get<0>(w);
      } else if (auto* f = std::get_if<FileResponse>(&outcome.answer)) {
        f->keep_alive(keep);
        auto w = co_await http::async_write(conn->stream, *f, asio::as_tuple(asio::use_awaitable));
        write_ok = !std::get<0>(w);
      }
      if (!write_ok || !keep) {
        linger = write_ok && body_left;
        break;
      }
    }
  } catch (const std::exception&) {
    // The connection ends.
  }
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    // Closing with unread bytes would reset the connection and could destroy
    // the answer before the client read it: take what still arrives, for a
    // short while, and throw it away.
    try {
      conn->stream.expires_after(options.linger_timeout);
      std::array<char, 16384> sink{};
      for (;;) {
        auto buf = asio::buffer(sink);
        auto r = co_await conn->stream.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(r)) break;
      }
    } catch (const std::exception&) {
    }
  }
  conn->stream.close();
}

asio::awaitable<Outcome> LocalServer::Impl::handle_local_request(std::shared_ptr<NativeContext> ctx,
                                                                 std::shared_ptr<Conn> conn,
                                                                 beast::flat_buffer& buffer, HeadParser& parser) {
  const auto& req = parser.get();
  const unsigned version = req.version();

  // 1. Host, before every route.
  auto host = header_value_text(first_header(req, "Host"));
  if (!host || *host != ctx->host) {
    co_return Outcome{json_error_response(http::status::forbidden, "Invalid host", version), true};
  }

  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);

  if (starts_with(path, "/__nevri/")) {
    const std::string_view token = header_value_text(first_header(req, "x-velmora-desktop")).value_or("");
    if (!tokens_equal(token, ctx->session_token)) {
      co_return Outcome{json_error_response(http::status::forbidden, "unauthorized", version), true};
    }
    auto origin = header_value_text(first_header(req, "Origin"));
    if (origin && *origin != ctx->origin) {
      co_return Outcome{json_error_response(http::status::forbidden, "unauthorized", version), true};
    }
    if (path == "/__nevri/events" && req.method() == http::verb::get) {
      co_return open_event_stream(*ctx, version);
    }
    std::optional<std::string_view> name;
    if (req.method() == http::verb::post && starts_with(path, "/__nevri/rpc/")) name = path.substr(13);
    auto owned = rpc_command_name(name);
    if (!owned) co_return Outcome{json_error_response(http::status::not_found, "unknown-command", version), false};
    auto running = run_command(ctx, conn, buffer, parser, std::move(*owned));
    Outcome out = co_await std::move(running);
    co_return out;
  }
  if (path == "/api/obs" || starts_with(path, "/api/obs/")) {
    // The overlay API is not part of this build.
    co_return Outcome{json_error_response(http::status::not_found, "Not found", version), false};
  }
  if (path == "/__velq-sound-migration" && req.method() == http::verb::get) {
    StringResponse res{http::status::ok, version};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(kSoundMigrationPage);
    res.prepare_payload();
    co_return Outcome{std::move(res), false};
  }
  if (path == "/api/blog/posts") {
    if (req.method() != http::verb::get) {
      co_return Outcome{json_error_response(http::status::method_not_allowed, "Method not allowed", version), true};
    }
    // The blog feed is not part of this build.
    co_return Outcome{json_error_response(http::status::not_found, "Not found", version), false};
  }
  if (path == "/api" || starts_with(path, "/api/")) {
    // The account proxy is not part of this build.
    co_return Outcome{json_error_response(http::status::not_found, "Not found", version), false};
  }
  co_return serve_web_client(*ctx, req);
}

asio::awaitable<Outcome> LocalServer::Impl::run_command(std::shared_ptr<NativeContext> ctx,
                                                        std::shared_ptr<Conn> conn, beast::flat_buffer& buffer,
                                                        HeadParser& parser, std::string name) {
  const unsigned version = parser.get().version();
  const std::size_t limit = command_body_limit(name);
  if (auto length = parser.content_length(); length && *length > limit) {
    co_return Outcome{json_error_response(http::status::payload_too_large, "payload-too-large", version), true};
  }
  // Clients such as curl wait for this before they send a large body.
  if (auto expect = first_header(parser.get(), "Expect"); expect && ascii_lower(*expect) == "100-continue") {
    http::response<http::empty_body> cont{http::status::continue_, version};
    conn->stream.expires_after(options.write_timeout);
    auto sent = co_await http::async_write(conn->stream, cont, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) co_return Outcome{json_error_response(http::status::payload_too_large, "payload-too-large", version), true};
  }
  http::request_parser<http::string_body> body_parser(std::move(parser));
  body_parser.body_limit(limit);
  // Beast reads at most the buffer's free capacity at a time: without room
  // a large body arrives in reads of a few hundred bytes.
  buffer.reserve(64 * 1024);
  conn->stream.expires_after(options.body_timeout);
  auto read = co_await http::async_read(conn->stream, buffer, body_parser, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(read)) {
    co_return Outcome{json_error_response(http::status::payload_too_large, "payload-too-large", version), true};
  }
  std::string body = std::move(body_parser.get().body());
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_array()) {
    Outcome out{json_error_response(http::status::bad_request, "invalid-arguments", version), false, true};
    co_return out;
  }
  std::vector<Json> args;
  args.reserve(parsed->size());
  for (auto& v : *parsed) args.push_back(std::move(v));
  parsed = Json();
  body.clear();
  body.shrink_to_fit();

  const bool is_save_sound = name == "saveCustomSound";
  auto dispatching = options.dispatch ? options.dispatch(std::move(name), std::move(args), ctx)
                                      : commands::dispatch_native_command(std::move(name), std::move(args), ctx);
  std::optional<Json> reply = co_await std::move(dispatching);
  if (!reply) co_return Outcome{json_error_response(http::status::not_found, "unknown-command", version), false, true};

  const bool refused = is_save_sound && reply->is_object() && reply->contains("error");
  StringResponse res{refused ? http::status::bad_request : http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = dump_json(*reply);
  res.prepare_payload();
  co_return Outcome{std::move(res), false, true};
}

Outcome LocalServer::Impl::open_event_stream(NativeContext& ctx, unsigned version) {
  // The limit test and the subscription are one step, so requests arriving
  // together can never open more than the limit.
  auto rx = ctx.app_events.subscribe_if_fewer_than(options.max_event_listeners);
  if (!rx) {
    return {json_error_response(http::status::too_many_requests, "too-many-listeners", version), false};
  }
  auto guard = std::make_shared<EventStreamGuard>(std::move(*rx), ctx.desktop_requests);
  return {EventStreamStart{std::move(guard)}, false};
}

asio::awaitable<void> LocalServer::Impl::stream_events(std::shared_ptr<Conn> conn,
                                                       std::shared_ptr<EventStreamGuard> guard, unsigned version) {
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
  conn->stream.expires_after(options.write_timeout);
  auto head = co_await http::async_write_header(conn->stream, sr, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(head)) co_return;

  auto write_line = [this, conn, chunked](std::string_view line) -> asio::awaitable<bool> {
    conn->stream.expires_after(options.write_timeout);
    auto data = asio::buffer(line.data(), line.size());
    if (chunked) {
      auto chunk = http::make_chunk(data);
      auto w = co_await asio::async_write(conn->stream, chunk, asio::as_tuple(asio::use_awaitable));
      co_return !std::get<0>(w);
    }
    auto w = co_await asio::async_write(conn->stream, data, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(w);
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

  bool ended_normally = false;
  for (;;) {
    auto waiting = wait_any_ready(rx, gone);
    const bool ready = co_await with_timeout(std::move(waiting), options.keep_alive_interval);
    if (!ready) {
      auto ka = write_line(kKeepAliveLine);
      if (!co_await std::move(ka)) break;
      continue;
    }
    if (gone.is_ready()) {
      try {
        (void)gone.try_take();  // bytes after the request are ignored
        continue;
      } catch (const std::exception&) {
        break;  // the client closed the connection
      }
    }
    auto item = rx.try_receive();
    if (!item) continue;
    if (auto* line = std::get_if<BroadcastReceiver<AppEventLine>::Value>(&*item)) {
      auto keep = *line;  // the buffer stays alive for the write
      auto w = write_line(*keep);
      if (!co_await std::move(w)) break;
      continue;
    }
    if (std::holds_alternative<Lagged>(*item)) continue;  // lost lines are skipped
    ended_normally = true;  // the broadcast is closed
    break;
  }
  if (ended_normally && chunked) {
    conn->stream.expires_after(options.write_timeout);
    auto last = http::make_chunk_last();
    auto w = co_await asio::async_write(conn->stream, last, asio::as_tuple(asio::use_awaitable));
    (void)w;
  }
}

LocalServer::LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() { stop(); }

std::expected<std::unique_ptr<LocalServer>, std::string> LocalServer::bind(asio::any_io_executor ex,
                                                                         std::uint16_t port,
                                                                         LocalServerOptions options) {
  auto impl = std::make_shared<Impl>(ex, options);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

std::uint16_t LocalServer::port() const { return impl_->port; }

void LocalServer::start(std::shared_ptr<NativeContext> ctx) {
  auto impl = impl_;
  impl->accept_task = TaskHandle::spawn(impl->ex, [impl, ctx](AbortToken abort) -> asio::awaitable<void> {
    return impl->accept_loop(ctx, abort);
  });
}

void LocalServer::stop() {
  if (!impl_) return;
  std::vector<std::weak_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lk(impl_->conns_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    conns.swap(impl_->conns);
  }
  impl_->accept_task.abort();
  if (!impl_->accept_task) {
    error_code ignored;
    impl_->acceptor.close(ignored);
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) {
      auto cex = c->stream.get_executor();
      asio::post(cex, [c] {
        error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.socket().close(ignored);
      });
    }
  }
}

}  // namespace velmora::server
