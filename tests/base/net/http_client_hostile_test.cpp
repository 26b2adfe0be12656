// The HTTP client against a hostile server: oversized and endless heads,
// chunk lines and trailers, and answers framed two ways fail the request
// (never the process); the client keeps working and its memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "support/hostile_http.hpp"
#include "support/loopback_listener.hpp"
#include "support/peak_rss.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::HostileMessage;
using Result = std::expected<HttpResponse, HttpError>;

// Answers every request with fixed bytes, then holds the connection until
// the client closes it.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::string answer) : answer_(std::move(answer)), acceptor_(io_) {
    port_ = testing::bind_test_listener(acceptor_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawAnswerServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lk(mu_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable { answer(std::move(s)); });
    }
  }
  void answer(tcp::socket socket) {
    boost::system::error_code ec;
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    asio::write(socket, asio::buffer(answer_), ec);
    char sink[4096];
    while (!ec) socket.read_some(asio::buffer(sink), ec);
  }

  std::string answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

std::string answer_bytes(const HostileMessage& m) { return "HTTP/1.1 200 OK\r\n" + m.fields + "\r\n" + m.body; }

class HttpClientHostileTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make_client() {
    HttpClientOptions options;
    // Long enough never to be what ends a case on a busy machine.
    options.total_timeout = std::chrono::seconds(60);
    auto c = HttpClient::create(rt.executor(), options);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  Result fetch(const std::shared_ptr<HttpClient>& c, std::string url) {
    auto body = [c, url]() -> asio::awaitable<Result> {
      HttpRequest request{.url = url};
      auto fetching = c->fetch(std::move(request));
      auto result = co_await std::move(fetching);
      co_return result;
    };
    return rt.block_on(body());
  }
  Runtime rt{2};
};

TEST_F(HttpClientHostileTest, MalformedAnswersFailTheRequest) {
  auto client = make_client();
  for (const auto& m : testing::hostile_messages(1 << 20, false)) {
    SCOPED_TRACE(m.name);
    RawAnswerServer peer(answer_bytes(m));
    auto result = fetch(client, peer.url());
    ASSERT_FALSE(result.has_value()) << result->status;
    EXPECT_FALSE(result.error().timed_out) << result.error().message;
  }
  RawAnswerServer good("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  auto result = fetch(client, good.url());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "ok");
}

TEST_F(HttpClientHostileTest, EndlessChunkLinesAndTrailersDoNotGrowMemory) {
  auto client = make_client();
  std::vector<std::unique_ptr<RawAnswerServer>> peers;
  for (const auto& m : testing::hostile_messages(4 << 20, false)) {
    if (m.name.starts_with("endless")) peers.push_back(std::make_unique<RawAnswerServer>(answer_bytes(m)));
  }
  ASSERT_FALSE(peers.empty());
  testing::reset_peak_rss();
  const std::size_t before = testing::peak_rss_bytes();
  // Twenty requests at once, each answered with megabytes that never finish
  // a chunk line or a trailer.
  std::vector<std::thread> requests;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    requests.emplace_back([&, url = peers[i % peers.size()]->url()] {
      auto result = fetch(client, url);
      if (!result.has_value() && !result.error().timed_out) ++failed;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(failed.load(), 20);
  const std::size_t grown = testing::peak_rss_bytes() - before;
  RecordProperty("peak_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, std::size_t{32} << 20) << "peak grew by " << grown << " bytes";
}

}  // namespace
}  // namespace velmora::net
