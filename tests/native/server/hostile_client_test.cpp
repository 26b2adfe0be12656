// The local server against hostile local clients: oversized and endless
// heads, chunk lines and trailers, and bodies framed two ways are answered
// 400 and closed; the server keeps serving and its memory stays bounded.
#include <gtest/gtest.h>

#include "support/server_fixture.hpp"
#include "support/hostile_http.hpp"
#include "support/peak_rss.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

class HostileClientTest : public LocalServerTest {
 protected:
  std::string command_request(const HostileMessage& m) const {
    return "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
           ctx->session_token + "\r\n" + m.fields + "\r\n" + m.body;
  }
  void expect_still_serving() {
    RawHttpClient client(server->port());
    client.send(http_request("GET", "/app.js", host()));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::ok);
  }
};

TEST_F(HostileClientTest, MalformedFramingIsAnsweredBadRequestAndClosed) {
  for (const auto& m : hostile_messages(1 << 20, true)) {
    SCOPED_TRACE(m.name);
    RawHttpClient client(server->port());
    client.try_send(command_request(m));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::bad_request);
    EXPECT_TRUE(client.closed_by_server());
    expect_still_serving();
  }
}

TEST_F(HostileClientTest, EndlessChunkLinesAndTrailersDoNotGrowMemory) {
  const std::size_t endless = 4 << 20;
  const auto cases = hostile_messages(endless, false);
  std::vector<std::string> requests;
  for (const auto& m : cases) {
    if (m.name.starts_with("endless")) requests.push_back(command_request(m));
  }
  ASSERT_FALSE(requests.empty());
  reset_peak_rss();
  const std::size_t before = peak_rss_bytes();
  // Twenty connections at once, each sending megabytes that never finish a
  // chunk line or a trailer; all stay open until they were answered.
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(server->port()));
    clients.back()->try_send(requests[i % requests.size()]);
  }
  for (auto& c : clients) {
    auto res = c->read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::bad_request);
  }
  const std::size_t grown = peak_rss_bytes() - before;
  RecordProperty("peak_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, testing::memory_bound(std::size_t{32} << 20)) << "peak grew by " << grown << " bytes";
  expect_still_serving();
}

}  // namespace
}  // namespace velmora::server
