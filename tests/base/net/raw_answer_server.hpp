// A loopback peer that answers every request head with fixed bytes, for
// holding our clients to hostile servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_listener.hpp"

namespace velmora::testing {

// Reads a request head, writes the answer, then holds the connection until
// the client closes it; with `end_after_answer` it also ends its side after
// the answer (a body that runs to the close then ends).
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::string answer, bool end_after_answer = false)
      : answer_(std::move(answer)), end_after_answer_(end_after_answer), acceptor_(io_) {
    port_ = bind_test_listener(acceptor_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawAnswerServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : connections_) t.join();
  }
  RawAnswerServer(const RawAnswerServer&) = delete;
  RawAnswerServer& operator=(const RawAnswerServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lk(mu_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { answer(std::move(s)); });
    }
  }
  void answer(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    std::string head;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    boost::asio::write(socket, boost::asio::buffer(answer_), ec);
    if (end_after_answer_) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
  }

  std::string answer_;
  bool end_after_answer_ = false;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace velmora::testing
