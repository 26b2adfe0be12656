// The local server against hostile local clients: oversized and endless
// heads, chunk lines and trailers, bodies framed two ways and codings it
// does not decode are answered (400, 501) and closed, and reach no command;
// the server keeps serving and its memory stays bounded.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.hpp"
#include "support/hostile_http.hpp"
#include "support/peak_rss.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

class HostileClientTest : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    // The app's commands, each run noted by its name.
    start(LocalServerOptions{}, [this](Site& site) {
      site.commands.find = [this, app = site.commands.find](std::string_view name) {
        FoundCommand found = app(name);
        if (found.run) {
          found.run = [this, name = std::string(name), run = std::move(found.run)](std::vector<Json> args) {
            {
              std::lock_guard lk(ran_mutex);
              ran.push_back(name);
            }
            return run(std::move(args));
          };
        }
        return found;
      };
    });
  }
  std::string command_request(const HostileMessage& m) const {
    return "POST /__nevri/rpc/getLiveTools " + m.version + "\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
           ctx->session_token + "\r\n" + m.fields + "\r\n" + m.body;
  }
  // The commands run since the last call.
  std::vector<std::string> take_commands_run() {
    std::lock_guard lk(ran_mutex);
    return std::exchange(ran, {});
  }
  void expect_still_serving() {
    RawHttpClient client(server->port());
    client.send(http_request("GET", "/app.js", host()));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::ok);
  }

  std::mutex ran_mutex;
  std::vector<std::string> ran;
};

// Neither the command nor a request sent right behind it runs: the bytes
// after a head whose framing the server does not take are never read as
// anything.
TEST_F(HostileClientTest, FramingTheServerDoesNotTakeIsAnsweredAndClosed) {
  const std::string behind = http_request("POST", "/__nevri/rpc/getLiveTools", host(), token_header(), "[]");
  for (const auto& m : hostile_messages(1 << 20, true)) {
    SCOPED_TRACE(m.name);
    RawHttpClient client(server->port());
    client.try_send(command_request(m) + behind);
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), m.unknown_coding ? status::not_implemented : status::bad_request);
    EXPECT_FALSE(res->keep_alive());
    std::string extra;
    EXPECT_TRUE(client.closed_by_server(&extra));
    EXPECT_EQ(extra, "");
    EXPECT_EQ(take_commands_run(), std::vector<std::string>{});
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
