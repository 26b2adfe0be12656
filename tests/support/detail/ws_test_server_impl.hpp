// Shared by the scripted WebSocket server's files only (it pulls in Asio's
// TLS): the server's state and the serving of one accepted connection, plain
// or TLS, each compiled in a file of its own to keep builds short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/ws_test_server.hpp"

namespace velmora::testing {

struct WsTestServer::Impl {
  Options options;
  WsScript script;
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<WsHandshake> handshakes;
  std::vector<std::string> pongs;
  std::vector<std::string> pings;
  std::vector<WsTestMessage> received;
  std::atomic<std::size_t> connections{0};
};

namespace ws_test_detail {

// Reads the upgrade request, answers it as the options say and runs the script.
boost::asio::awaitable<void> serve_plain(WsTestServer::Impl* impl, boost::asio::ip::tcp::socket socket);
// The same after a TLS handshake with the server's certificate.
boost::asio::awaitable<void> serve_tls(WsTestServer::Impl* impl, boost::asio::ip::tcp::socket socket);

}  // namespace ws_test_detail
}  // namespace velmora::testing
