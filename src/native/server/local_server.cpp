// The listener and the connection loop: requests one after another on a
// kept-alive connection, each answered by handle_local_request.
#include "native/server/local_server.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/files.hpp"
#include "platform/open_files.hpp"
#include "base/async/task.hpp"
#include "base/net/listener.hpp"
#include "native/server/detail/exchange.hpp"

namespace velmora::server {

using namespace detail;

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  Impl(tcp::acceptor a, LocalServerOptions o)
      : ex(a.get_executor()),
        acceptor(std::move(a)),
        options(o),
        static_files(options.static_cache_settle),
        limit(places(options), options.reserved_connections != 0 ? options.reserved_connections : places(options) / 8) {}

  static std::size_t places(const LocalServerOptions& options) {
    return options.max_connections != 0 ? options.max_connections
                                        : net::connection_places(platform::open_file_limit(), 4, 512);
  }

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  LocalServerOptions options;
  std::uint16_t port = 0;
  TaskHandle accept_task;
  StaticFileCache static_files;
  net::ConnectionLimit limit;
  BodyMemory body_memory{options.body_memory_limit};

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

  // Starts serving one connection; false once the server is stopping. One
  // past the limit that finds no idle connection to take the place of is
  // closed at once.
  bool serve(std::shared_ptr<Impl> self, std::shared_ptr<const Site> site, tcp::socket socket) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->place = limit.admit([weak = std::weak_ptr<Conn>(conn)] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->stream.get_executor(), [c] { c->abort(); });
    });
    if (!conn->place) {
      error_code ignored;
      conn->stream.socket().close(ignored);
      return true;
    }
    if (!track(conn)) return false;
    auto cex = conn->stream.get_executor();
    asio::co_spawn(cex, serve_connection(std::move(self), std::move(site), conn), asio::detached);
    return true;
  }

  std::shared_ptr<const Site> site;  // set by start()

  // `self` keeps the server state alive for as long as the connection runs.
  asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<const Site> site,
                                         std::shared_ptr<Conn> conn);
};

namespace {

// A request the server does not take (malformed, or framed in a way it
// does not read): answered once; the connection then closes.
asio::awaitable<void> refuse_request(Conn& conn, const LocalServerOptions& options, http::status status,
                                     std::string_view text) {
  auto res = json_error_response(status, text, 11);
  res.keep_alive(false);
  WaitingForPeer waiting(conn);
  TimedWrite timed(conn, options.write_timeout);
  auto w = co_await http::async_write(conn.stream, res, asio::as_tuple(asio::use_awaitable));
  (void)w;
}

}  // namespace

asio::awaitable<void> LocalServer::Impl::serve_connection(std::shared_ptr<Impl> self, std::shared_ptr<const Site> site,
                                                          std::shared_ptr<Conn> conn) {
  (void)self;
  const std::size_t head_limit = std::min(options.header_limit, net::kHttpHeadLimit);
  // Unparsed bytes never pass the head limit: this bounds chunk lines and
  // trailers too, which Beast holds in the buffer until they are whole.
  beast::flat_buffer buffer(head_limit);
  bool linger = false;  // a body was left unread
  bool first = true;
  try {
    for (;;) {
      HeadParser parser;
      parser.header_limit(static_cast<std::uint32_t>(head_limit));
      parser.body_limit(boost::none);  // bodies are bounded per route
      conn->stream.expires_after(first ? options.first_request_timeout : options.idle_timeout);
      first = false;
      conn->place->waiting();
      auto head = co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      conn->place->working();
      const error_code hec = std::get<0>(head);
      if (hec) {
        if (hec != http::error::end_of_stream && hec != asio::error::eof && hec != beast::error::timeout &&
            hec != asio::error::operation_aborted && hec != asio::error::connection_reset) {
          auto refusing = refuse_request(*conn, options, http::status::bad_request, "Bad request");
          co_await std::move(refusing);
          linger = true;  // the rest of what was sent is not read
        }
        break;
      }
      // A body length read two ways could let the rest of the bytes be
      // taken as another request; a coding we do not decode would hand
      // its still-coded bytes to the route as the body.
      if (auto fault = net::framing_fault(parser.get(), true)) {
        auto refusing = fault->kind == net::FramingFault::Kind::unknown_coding
                            ? refuse_request(*conn, options, http::status::not_implemented, "Not implemented")
                            : refuse_request(*conn, options, http::status::bad_request, "Bad request");
        co_await std::move(refusing);
        linger = true;
        break;
      }
      // Read before the body reader may take the parser over.
      const bool client_keep_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      const bool head_request = parser.get().method() == http::verb::head;

      Exchange exchange{conn, parser, BeastBodyReader(*conn, buffer, parser, options, body_memory), options, &static_files};
      auto handling = handle_local_request(*site, exchange);
      AnswerToWrite outcome = co_await std::move(handling);
      if (exchange.body.malformed()) {
        outcome = AnswerToWrite{json_error_response(http::status::bad_request, "Bad request", version), true};
      }
      // Bytes of a body that was not read must never be taken as the next request.
      const bool body_left = outcome.close || !exchange.body.complete();
      bool keep = client_keep_alive && !body_left;

      if (auto* start = std::get_if<EventStreamStart>(&outcome.answer)) {
        auto guard = start->guard;
        auto streaming = stream_events(conn, std::move(guard), version, options);
        co_await std::move(streaming);
        break;
      }
      bool write_ok = true;
      if (auto* s = std::get_if<StringResponse>(&outcome.answer)) {
        s->keep_alive(keep);
        auto sending = send_response(*conn, *s, options);
        write_ok = co_await std::move(sending);
      } else if (auto* e = std::get_if<EmptyResponse>(&outcome.answer)) {
        e->keep_alive(keep);
        auto sending = send_response(*conn, *e, options);
        write_ok = co_await std::move(sending);
      } else if (auto* f = std::get_if<FileResponse>(&outcome.answer)) {
        f->keep_alive(keep);
        auto sending = send_file_response(*conn, *f, options);
        write_ok = co_await std::move(sending);
      } else if (auto* j = std::get_if<JsonTextResponse>(&outcome.answer)) {
        j->keep_alive(keep);
        auto sending = send_response(*conn, *j, options);
        write_ok = co_await std::move(sending);
      } else if (auto* c = std::get_if<CachedAnswer>(&outcome.answer)) {
        const std::string& bytes = keep ? c->file->keep_alive_answer : c->file->closing_answer;
        auto sending = send_bytes(*conn, bytes, options);
        write_ok = co_await std::move(sending);
      } else if (auto* a = std::get_if<Answer>(&outcome.answer)) {
        auto writing = write_answer(*conn, *a, head_request, version, keep, options);
        write_ok = co_await std::move(writing);
        keep = keep && !a->close;
      }
      if (!write_ok || !keep) {
        linger = write_ok && body_left;
        break;
      }
    }
  } catch (const std::exception&) {
    // The connection ends.
  }
  // From here on it only waits for the client to go.
  conn->place->waiting();
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    try {
      const net::LingerLimits limits{options.linger_timeout, options.linger_limit, options.linger_bytes};
      auto dropping = net::drop_until_closed(conn->stream, limits);
      co_await std::move(dropping);
    } catch (const std::exception&) {
    }
  }
  conn->stream.close();
  conn->place->release();
}

LocalServer::LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() { stop(); }

std::expected<std::unique_ptr<LocalServer>, error_code> LocalServer::bind(asio::any_io_executor ex,
                                                                         std::uint16_t port,
                                                                         LocalServerOptions options) {
  auto listening = net::listen_on_loopback(ex, port);
  if (!listening) return std::unexpected(listening.error());
  auto impl = std::make_shared<Impl>(std::move(*listening), options);
  error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec);
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

std::uint16_t LocalServer::port() const { return impl_->port; }

std::size_t LocalServer::max_connections() const { return impl_->limit.places(); }

std::size_t LocalServer::reserved_connections() const { return impl_->limit.reserved(); }

std::size_t LocalServer::open_connections() const { return impl_->limit.open(); }

std::uint64_t LocalServer::body_bytes_held() const { return impl_->body_memory.held(); }

void LocalServer::start(std::shared_ptr<const Site> site) {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->conns_mutex);
    impl->site = site;
  }
  impl->accept_task = TaskHandle::spawn(impl->ex, [impl, site](AbortToken abort) -> asio::awaitable<void> {
    auto on_accept = [impl, site](tcp::socket socket) { return impl->serve(impl, site, std::move(socket)); };
    return net::accept_connections(impl->acceptor, abort, on_accept,
                                   {.retry_delay = impl->options.accept_retry_delay, .on_failure = impl->options.on_accept_failure});
  });
}

void LocalServer::adopt(int descriptor) {
  std::shared_ptr<const Site> site;
  {
    std::lock_guard lk(impl_->conns_mutex);
    site = impl_->site;
  }
  tcp::socket socket(asio::make_strand(impl_->ex));
  error_code ec;
  socket.assign(tcp::v4(), descriptor, ec);
  if (ec || !site) {
    if (ec) (void)UniqueFd(descriptor).close();
    return;
  }
  impl_->serve(impl_, std::move(site), std::move(socket));
}

void LocalServer::stop() {
  if (!impl_) return;
  std::vector<std::weak_ptr<Conn>> conns;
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
  // Each is ended on its own strand. The caller waits for that: a runtime
  // stopped right after this would never run the ends, and on Windows the
  // runtime's end then waits for their pending writes, which only
  // cancelling ends (wine), for good.
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto ending = std::make_shared<Ending>();
  for (auto& w : conns) {
    if (auto c = w.lock()) {
      auto cex = c->stream.get_executor();
      {
        std::lock_guard lk(ending->mutex);
        ++ending->left;
      }
      asio::post(cex, [c, ending] {
        c->abort();
        std::lock_guard lk(ending->mutex);
        if (--ending->left == 0) ending->cv.notify_all();
      });
    }
  }
  std::unique_lock lk(ending->mutex);
  ending->cv.wait_for(lk, impl_->options.stop_timeout, [&] { return ending->left == 0; });
}

}  // namespace velmora::server
