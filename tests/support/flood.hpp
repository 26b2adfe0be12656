// The connections of a flooding local process: opened at the flood's pace
// from a thread of their own, each sent its request bytes (the rest of them
// later, as the socket takes them, never waiting), then held, or asked
// again at an interval, until the flood is dropped.
// The same loop runs in a test's or benchmark's own process, or in
// velmora_flooder, a process of its own (FloodProcess), which is how a
// hostile local program floods: under wine a flood in the server's own
// process costs that process far more than the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::testing {

namespace flood_detail {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace flood_detail

struct FloodPlan {
  std::uint16_t port = 0;
  std::size_t connections = 0;
  double per_second = 0;  // 0: all at once
  std::string request;    // sent on each, `times` over
  std::size_t times = 1;
  int receive_buffer = 0;
  // Sent again on each connection at this interval, reading the answers.
  std::chrono::milliseconds repeat{0};
  // A connection the server closed is opened again at the next repeat.
  bool reopen = false;
  // velmora_flooder's own end, when its standard input cannot say it (a
  // Linux program started by a Windows one under wine has none); 0: none.
  std::chrono::seconds lasts{0};

  // As velmora_flooder's arguments (the request in hexadecimal digits, so
  // that any bytes pass a Windows command line).
  std::vector<std::string> arguments() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : request) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return {std::to_string(port),           std::to_string(connections),    std::to_string(per_second),
            std::to_string(times),          std::to_string(receive_buffer), std::to_string(repeat.count()),
            reopen ? "1" : "0",             std::to_string(lasts.count()),  hex};
  }
  static std::optional<FloodPlan> from_arguments(const std::vector<std::string>& a) {
    if (a.size() != 9 || a[8].size() % 2 != 0) return std::nullopt;
    FloodPlan p;
    try {
      p.port = static_cast<std::uint16_t>(std::stoul(a[0]));
      p.connections = std::stoul(a[1]);
      p.per_second = std::stod(a[2]);
      p.times = std::stoul(a[3]);
      p.receive_buffer = std::stoi(a[4]);
      p.repeat = std::chrono::milliseconds(std::stol(a[5]));
      p.reopen = a[6] == "1";
      p.lasts = std::chrono::seconds(std::stol(a[7]));
      for (std::size_t i = 0; i < a[8].size(); i += 2) {
        p.request += static_cast<char>(std::stoi(a[8].substr(i, 2), nullptr, 16));
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return p;
  }
};

class Flood {
 public:
  explicit Flood(FloodPlan plan) : plan_(std::move(plan)) {
    const std::string once = plan_.request;
    for (std::size_t i = 1; i < plan_.times; ++i) plan_.request += once;
    thread_ = std::thread([this] { run(); });
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections opened so far, reopened ones included.
  std::size_t opened() const { return opened_; }

 private:
  struct Held {
    std::unique_ptr<flood_detail::tcp::socket> socket;
    std::size_t sent = 0;  // of the request
  };

  void run() {
    using namespace flood_detail;
    using Clock = std::chrono::steady_clock;
    asio::io_context io;
    std::vector<Held> held;
    const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), plan_.port);
    const auto start = Clock::now();
    std::vector<char> sink(65536);
    auto next_repeat = Clock::now() + plan_.repeat;
    auto open = [&](Held& h) {
      h.socket = std::make_unique<tcp::socket>(io);
      h.sent = 0;
      error_code ec;
      h.socket->open(tcp::v4(), ec);
      if (!ec && plan_.receive_buffer > 0)
        h.socket->set_option(asio::socket_base::receive_buffer_size(plan_.receive_buffer), ec);
      if (!ec) h.socket->connect(to, ec);
      if (!ec) h.socket->non_blocking(true, ec);
      if (ec) {
        h.socket.reset();
        return;
      }
      ++opened_;
    };
    while (!stop_) {
      const bool due = plan_.per_second == 0 ||
                       held.size() < static_cast<std::size_t>(
                                         std::chrono::duration<double>(Clock::now() - start).count() * plan_.per_second) +
                                         1;
      if (held.size() < plan_.connections && due) {
        Held h;
        open(h);
        if (!h.socket) continue;
        send_rest(h);
        held.push_back(std::move(h));
        continue;
      }
      const bool repeat_now = plan_.repeat.count() > 0 && Clock::now() >= next_repeat;
      if (repeat_now) next_repeat += plan_.repeat;
      for (auto& h : held) {
        if (repeat_now) {
          bool closed = !h.socket;
          if (h.socket) {
            error_code ec;
            while (h.socket->read_some(asio::buffer(sink), ec) > 0) {
            }
            closed = ec && ec != asio::error::would_block && ec != asio::error::try_again;
          }
          if (closed && plan_.reopen) open(h);
          if (h.socket && !closed) h.sent = 0;
          if (closed && !plan_.reopen) h.socket.reset();
        }
        send_rest(h);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // As much of the request as the socket takes now.
  void send_rest(Held& h) {
    using namespace flood_detail;
    if (!h.socket) return;
    while (h.sent < plan_.request.size()) {
      error_code ec;
      const std::size_t n =
          h.socket->write_some(asio::buffer(plan_.request.data() + h.sent, plan_.request.size() - h.sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (ec) {
        // Closed by the server: found at the next repeat, if any.
        h.sent = plan_.request.size();
        return;
      }
      h.sent += n;
    }
  }

  FloodPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
