// The HTTP client against a hostile server: oversized and endless heads,
// chunk lines and trailers, and answers framed two ways fail the request
// (never the process); the client keeps working and its memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "support/hostile_http.hpp"
#include "support/peak_rss.hpp"
#include "base/net/raw_answer_server.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using testing::HostileMessage;
using testing::RawAnswerServer;
using Result = std::expected<HttpResponse, HttpError>;

std::string answer_bytes(const HostileMessage& m) { return m.version + " 200 OK\r\n" + m.fields + "\r\n" + m.body; }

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
  EXPECT_LT(grown, testing::memory_bound(std::size_t{32} << 20)) << "peak grew by " << grown << " bytes";
}

}  // namespace
}  // namespace velmora::net
