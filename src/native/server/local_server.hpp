// The local HTTP server on 127.0.0.1: keep-alive connections, one handler for
// every request, the event stream and the static web client. What it serves
// comes from the Site it is started with (site.hpp); Beast stays inside the
// server's .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "base/net/http_limits.hpp"

namespace velmora::server {

struct Site;

struct LocalServerOptions {
  // A line feed goes to every event stream after this much silence.
  std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(8);
  // A client that does not take an answer (or an event line) in this time is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // Waiting for the next request head on an open connection.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Waiting for the first request head of a new connection: one that says
  // nothing holds a descriptor only this long.
  std::chrono::steady_clock::duration first_request_timeout = std::chrono::seconds(10);
  // Connections open at once; past it the one that has waited longest for
  // its client (for a request, for the rest of a body, for the client to
  // take an answer) is closed for a newcomer, or the newcomer is refused
  // when none waits. 0: a quarter of the process's descriptor limit, at most 512.
  std::size_t max_connections = 0;
  // Places of those that only connections which proved a token may hold
  // (the web client's session token, an overlay link). 0: an eighth of them.
  std::size_t reserved_connections = 0;
  // The memory request bodies being read may hold, all connections
  // together (each body is bounded by its route's own limit too). A body
  // that would pass it fails as too large (413 in the route's own form);
  // the web client's own connections, which proved the session token, are
  // counted but never refused.
  std::uint64_t body_memory_limit = 256ull * 1024 * 1024;
  // Reading a request body (a command's up to 70 MiB), all of it.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(120);
  // Waiting for the next bytes of a request body.
  std::chrono::steady_clock::duration body_stall_timeout = std::chrono::seconds(10);
  // After the first body_stall_timeout a body must have come at least at
  // this pace (bytes a second) on average; 0: no pace.
  std::uint64_t body_min_rate = 64 * 1024;
  // After an answer that left a body unread (a refusal before or while the
  // body was read), what still arrives is read and dropped, so that the
  // close does not reset the connection before the client read the answer:
  // until no bytes came for linger_timeout, at most for linger_limit and
  // linger_bytes.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::duration linger_limit = std::chrono::seconds(30);
  std::uint64_t linger_bytes = 128ull * 1024 * 1024;
  // How long stop() waits for the open connections to end.
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(2);
  // Pause after a failed accept (such as too many open files) before the next.
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(50);
  // Told of each failed accept (for logs and tests).
  std::function<void(const boost::system::error_code&)> on_accept_failure;
  // A request head, and the chunk lines and trailer of a body; never above net::kHttpHeadLimit.
  std::size_t header_limit = net::kHttpHeadLimit;
  std::size_t max_event_listeners = 4;
  // A web client file is answered from memory only once it has not changed
  // for this long (longer than any file system's timestamp tick).
  std::chrono::steady_clock::duration static_cache_settle = std::chrono::seconds(2);
};

class LocalServer {
 public:
  // Binds 127.0.0.1 on `port` (0: system-chosen), as net::listen_on_loopback.
  static std::expected<std::unique_ptr<LocalServer>, boost::system::error_code> bind(boost::asio::any_io_executor ex,
                                                                                     std::uint16_t port,
                                                                                     LocalServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;
  // How many connections it keeps open at most, how many of those places only
  // connections that proved a token may hold, and how many are open now.
  std::size_t max_connections() const;
  std::size_t reserved_connections() const;
  std::size_t open_connections() const;
  // The memory request bodies being read hold now (body_memory_limit).
  std::uint64_t body_bytes_held() const;
  // Serves every request from `site` until stop().
  void start(std::shared_ptr<const Site> site);
  // Serves an already-connected stream socket, whose descriptor it takes
  // over, like an accepted connection; only after start(). The fuzzer hands
  // in one end of a socket pair.
  void adopt(int descriptor);
  // Stops accepting and ends every open connection (streams included), with
  // what each still waits for; returns once they are ended (within
  // stop_timeout).
  void stop();

  struct Impl;

 private:
  explicit LocalServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::server
