// The local HTTP server on 127.0.0.1: keep-alive connections, one handler for
// every request (handle_local_request), the event stream and the static web
// client. Beast stays inside local_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace velmora::server {

struct NativeContext;

// The command table the endpoint hands commands to.
using CommandDispatcher = std::function<boost::asio::awaitable<std::optional<Json>>(
    std::string name, std::vector<Json> args, std::shared_ptr<NativeContext> ctx)>;

struct LocalServerOptions {
  // A line feed goes to every event stream after this much silence.
  std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(8);
  // A client that does not take an answer (or an event line) in this time is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // Waiting for the next request head on an open connection.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Reading a command body (up to 70 MiB).
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(120);
  // After a refusal that left a body unread, what still arrives is read and
  // dropped for at most this long before the connection closes.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  std::size_t header_limit = 64 * 1024;
  std::size_t max_event_listeners = 4;
  // Empty: dispatch_native_command. Load tests and tests of the endpoint's
  // reply rules put a table of their own here.
  CommandDispatcher dispatch;
};

class LocalServer {
 public:
  // Binds 127.0.0.1 on `port` (0: system-chosen). The error is the system's text.
  static std::expected<std::unique_ptr<LocalServer>, std::string> bind(boost::asio::any_io_executor ex,
                                                                       std::uint16_t port,
                                                                       LocalServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;
  // Serves every request with `ctx` as the handler's state until stop().
  void start(std::shared_ptr<NativeContext> ctx);
  // Stops accepting and closes every open connection (streams included).
  void stop();

  struct Impl;

 private:
  explicit LocalServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::server
