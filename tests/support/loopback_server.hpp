// A small HTTP and WebSocket server on 127.0.0.1 for pages under test: fixed
// pages by path, a log of requested paths, and one WebSocket path that sends
// the binary frames it was given.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::testing {

// Each accepted connection is served on its own detached thread; pages, sockets and the request
// log share one mutex with the public setters and readers.
class LoopbackServer {
 public:
  struct Page {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
  };

  // Binding port 0 lets the system pick a free port, which is read into port_ before the accept
  // thread starts, so url() works at once.
  LoopbackServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    // The flag must be set before the wake-up connection: accept_loop checks it only after accept
    // returns, so that connection ends the loop instead of being served.
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    acceptor_.close(ec);
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void page(const std::string& path, Page p) {
    std::lock_guard lk(mutex_);
    pages_[path] = std::move(p);
  }
  // Each client that upgrades on this path gets these frames in order as binary messages; a plain
  // request to the same path falls through to the pages.
  void websocket(const std::string& path, std::vector<std::string> binary_frames) {
    std::lock_guard lk(mutex_);
    sockets_[path] = std::move(binary_frames);
  }
  // A copy, so callers can read it while serving threads keep appending.
  std::vector<std::string> requests() const {
    std::lock_guard lk(mutex_);
    return log_;
  }
  // Paths are logged without their query string, so `path` must be the bare path.
  bool requested(const std::string& path) const {
    std::lock_guard lk(mutex_);
    for (const auto& p : log_) {
      if (p == path) return true;
    }
    return false;
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      // A failed accept is skipped and the loop waits for the next connection.
      if (ec) continue;
      std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      const std::string target(req.target());
      // With no '?', find gives npos and substr(0, npos) keeps the whole target.
      const std::string path = target.substr(0, target.find('?'));
      std::vector<std::string> frames;
      bool is_socket = false;
      // The answer for a path that has neither a socket nor a page.
      Page p{404, "text/plain", "not found"};
      {
        std::lock_guard lk(mutex_);
        log_.push_back(path);
        if (auto it = sockets_.find(path); it != sockets_.end() && boost::beast::websocket::is_upgrade(req)) {
          // Copied under the lock, so the socket writes below run without holding the mutex.
          frames = it->second;
          is_socket = true;
        } else if (auto pit = pages_.find(path); pit != pages_.end()) {
          p = pit->second;
        }
      }
      if (is_socket) {
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(req, ec);
        if (ec) return;
        ws.binary(true);
        for (const auto& f : frames) {
          ws.write(boost::asio::buffer(f), ec);
          if (ec) return;
        }
        boost::beast::flat_buffer in;
        while (!ec) ws.read(in, ec);  // until the page closes it
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(p.status), req.version()};
      res.set(http::field::content_type, p.content_type);
      res.set(http::field::cache_control, "no-store");
      res.body() = p.body;
      // Keep-alive follows the request, and the loop then reads the next request with the same
      // buffer, which may already hold bytes sent after the first one.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  // Atomic because the destructor's thread writes it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, std::vector<std::string>> sockets_;
  std::vector<std::string> log_;
};

}  // namespace velmora::testing
