// GET /api/blog/posts through the real local server, against a loopback TLS
// blog page, with the cache's clock driven by the test.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/blog/blog_feed.hpp"
#include "support/server_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/test_tls.hpp"

namespace velmora::blog {
namespace {

using namespace velmora::testing;
using lb::http::status;

// Builds one release card as the page marks it up: an anchor of class blog-release-card linking to
// /blog/slug/, the slug as its h3 text and the date in a time element's datetime attribute.
// list_of expects such a card back with empty category, image and summary.
std::string card(const std::string& slug, const std::string& date) {
  return "<a class=\"blog-release-card\" href=\"/blog/" + slug + "/\"><h3>" + slug + "</h3><time datetime=\"" + date +
         "\"></time></a>";
}

// Each test gets a fresh TLS blog server and a local server whose feed points at it, with time
// under the test's control.
class BlogFeedTest : public server::LocalServerTest {
 protected:
  // Order matters: the trust store, the blog server, its first page and the feed options must all
  // be in place before LocalServerTest::SetUp builds the server from service_options.
  void SetUp() override {
    TestPki::shared().install_as_trust_store();
    blog = std::make_unique<HttpTestServer>(HttpTestServer::Options{.tls = true});
    // Every test starts with one card dated 2026-01-01 unless it replaces the route.
    serve_page(card("first", "2026-01-01"));
    service_options.blog.page = blog->url("/blog/", "localhost");
    // The feed's cache reads time from this ManualClock, so entries expire only when a test calls
    // advance.
    service_options.blog.clock = &clock;
    server::LocalServerTest::SetUp();
  }

  // Replaces the handler for /blog/. The reply is captured by value, so every request gets the
  // same canned answer until the next serve call.
  void serve(TestReply reply) {
    blog->route("/blog/", [reply](const TestRequest&) { return reply; });
  }
  void serve_page(const std::string& html) { serve(TestReply::text(200, html, "text/html; charset=utf-8")); }

  // Status and parsed body of one GET /api/blog/posts.
  std::pair<unsigned, Json> get_posts() {
    // A fresh raw connection on each call, so calls from several threads at once each use their
    // own socket.
    RawHttpClient client(server->port());
    client.send(http_request("GET", "/api/blog/posts", host()));
    auto res = client.read_response();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. A missing response is recorded as a failure and reported as status 0 with null Json.
    EXPECT_TRUE(res.has_value());
    if (!res) return {0, Json()};
    // Every answer, success or 502, must be JSON that the client is told not to store.
    EXPECT_EQ(res->at(lb::http::field::content_type), "application/json");
    EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
    return {res->result_int(), Json::parse(res->body())};
  }
  // Builds the expected posts array. Each card yields its date, its slug as title and an absolute
  // URL on the blog's own origin, with the other fields as empty strings.
  Json list_of(std::initializer_list<std::pair<std::string, std::string>> cards) {
    Json list = Json::array();
    for (const auto& [slug, date] : cards) {
      list.push_back({{"category", ""}, {"date", date}, {"image", ""}, {"summary", ""}, {"title", slug},
                      {"url", blog->url("/blog/" + slug + "/", "localhost")}});
    }
    return list;
  }
  // The body expected when no list can be given: the feed's fixed error text and an empty posts
  // array, with no stale key.
  static Json failed() { return Json{{"error", std::string(kBlogErrorText)}, {"posts", Json::array()}}; }

  ManualClock clock;
  std::unique_ptr<HttpTestServer> blog;
};

// The cache lasts exactly 300000 ms. At 299999 ms after the first fetch the old list is still
// served with no new request, and 1 ms later the next GET fetches again and sees the new card.
TEST_F(BlogFeedTest, FetchesOnceAndServesTheCacheForFiveMinutes) {
  const Json first = Json{{"posts", list_of({{"first", "2026-01-01"}})}, {"stale", false}};
  EXPECT_EQ(get_posts(), std::make_pair(200u, first));
  ASSERT_EQ(blog->requests().size(), 1u);
  EXPECT_EQ(blog->requests()[0].method, "GET");
  EXPECT_EQ(blog->requests()[0].header("Accept"), "text/html");

  // The blog now serves a different card, so an answer still showing "first" must have come from
  // the cache.
  serve_page(card("second", "2026-02-02"));
  EXPECT_EQ(get_posts(), std::make_pair(200u, first));
  clock.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(get_posts(), std::make_pair(200u, first));
  EXPECT_EQ(blog->requests().size(), 1u);

  clock.advance(std::chrono::milliseconds(1));
  const Json second = Json{{"posts", list_of({{"second", "2026-02-02"}})}, {"stale", false}};
  EXPECT_EQ(get_posts(), std::make_pair(200u, second));
  EXPECT_EQ(blog->requests().size(), 2u);
}

// The blog's reply is held until at least one fetch has arrived. Clients waiting meanwhile must
// share that fetch, and any later client is answered from the cache. Either way the blog sees a
// single request.
TEST_F(BlogFeedTest, RequestsArrivingTogetherShareOneFetch) {
  ReplyControl held;
  TestReply reply;
  reply.held = held;
  serve(reply);
  std::vector<std::pair<unsigned, Json>> answers(3);
  std::vector<std::thread> clients;
  // Each thread writes only its own slot. answers is sized before the threads start, so the
  // references stay valid.
  for (auto& answer : answers) clients.emplace_back([&] { answer = get_posts(); });
  ASSERT_TRUE(blog->wait_for_requests(1));
  held.answer(TestReply::text(200, card("shared", "2026-03-03"), "text/html"));
  for (auto& t : clients) t.join();
  const Json expected = Json{{"posts", list_of({{"shared", "2026-03-03"}})}, {"stale", false}};
  for (const auto& answer : answers) EXPECT_EQ(answer, std::make_pair(200u, expected));
  EXPECT_EQ(blog->requests().size(), 1u);
}

// After the cache expires, a 500 from the blog still gives 200 with the previous list and stale
// true. Nothing new is cached, so the next GET asks the blog again (three requests in all). A good
// page later replaces the list and clears stale.
TEST_F(BlogFeedTest, FailureServesTheLastListMarkedStaleAndTriesAgainNextTime) {
  const Json list = list_of({{"first", "2026-01-01"}});
  EXPECT_EQ(get_posts(), std::make_pair(200u, Json{{"posts", list}, {"stale", false}}));
  clock.advance(std::chrono::hours(1));
  serve(TestReply::text(500, "down"));
  EXPECT_EQ(get_posts(), std::make_pair(200u, Json{{"posts", list}, {"stale", true}}));
  EXPECT_EQ(get_posts(), std::make_pair(200u, Json{{"posts", list}, {"stale", true}}));
  EXPECT_EQ(blog->requests().size(), 3u);

  serve_page(card("back", "2026-04-04"));
  EXPECT_EQ(get_posts(), std::make_pair(200u, Json{{"posts", list_of({{"back", "2026-04-04"}})}, {"stale", false}}));
}

// With no list cached, each kind of failure gives 502 and the error body, and the blog is asked
// again on the next GET. The last step shows that a body of exactly kBlogBodyLimit bytes is still
// accepted, while one byte more was not.
TEST_F(BlogFeedTest, EveryFailedFetchWithoutACacheAnswers502) {
  // A body of `size` bytes holding one acceptable card.
  const auto padded = [](std::size_t size) {
    std::string html = card("padded", "2026-05-05");
    // Pads with spaces up to size bytes; size must be at least the card's own length for the
    // subtraction to be meaningful.
    html.append(size - html.size(), ' ');
    return TestReply::text(200, html, "text/html");
  };
  TestReply dropped;
  dropped.drop = true;
  // The header announces 1000 bytes, but only the card and 100 spaces are sent before the
  // connection closes, so the body arrives short.
  TestReply cut = TestReply::text(200, card("cut", "2026-05-05") + std::string(100, ' '), "text/html");
  cut.content_length = "1000";
  cut.close = true;
  struct Case {
    std::string name;
    TestReply reply;
  };
  const std::vector<Case> cases = {
      {"server error", TestReply::text(503, card("x", "2026-05-05"), "text/html")},
      {"not found", TestReply::text(404, card("x", "2026-05-05"), "text/html")},
      {"redirect to itself", TestReply::redirect(302, "/blog/")},
      {"redirect elsewhere", TestReply::redirect(301, "https://localhost/blog/")},
      {"invalid UTF-8", TestReply::text(200, card("x", "2026-05-05") + "\xC3\x28", "text/html")},
      {"one byte over 2 MiB", padded(kBlogBodyLimit + 1)},
      {"no acceptable card", TestReply::text(200, "<h3>nothing</h3>", "text/html")},
      {"connection dropped", dropped},
      {"body cut short", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    const std::size_t before = blog->requests().size();
    EXPECT_EQ(get_posts(), std::make_pair(502u, failed()));
    // Nothing was cached: every request asks the blog again.
    EXPECT_GT(blog->requests().size(), before);
  }

  serve(padded(kBlogBodyLimit));
  EXPECT_EQ(get_posts(), std::make_pair(200u, Json{{"posts", list_of({{"padded", "2026-05-05"}})}, {"stale", false}}));
}

TEST_F(BlogFeedTest, OtherMethodsAreRefused) {
  RawHttpClient client(server->port());
  client.send(http_request("DELETE", "/api/blog/posts", host()));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::method_not_allowed);
  EXPECT_TRUE(blog->requests().empty());
}

// A stalled blog answers within the feed's own time limit, not the client's.
class SlowBlogTest : public BlogFeedTest {
  // The fetch limit must be set before the base SetUp builds the server; 1000 ms keeps the stalled
  // case short.
  void SetUp() override {
    service_options.blog.fetch_timeout = std::chrono::milliseconds(1000);
    BlogFeedTest::SetUp();
  }
};

// The blog never answers, so the feed gives up at its own limit and, with nothing cached, answers
// 502.
TEST_F(SlowBlogTest, StalledBlogCountsAsFailure) {
  TestReply stalled;
  stalled.no_answer = true;
  serve(stalled);
  EXPECT_EQ(get_posts(), std::make_pair(502u, failed()));
}

}  // namespace
}  // namespace velmora::blog
