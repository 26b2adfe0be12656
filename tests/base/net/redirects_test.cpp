/*
 * Tests open_following_redirects against two TLS test servers whose certificates chain to the
 * shared test CA. Each test builds a client, then calls the fixture's open(), which runs the
 * redirect walk on the runtime and returns the final status and body. The tests cover how each
 * redirect status treats the method and body, which headers cross to another origin, the stop and
 * fail policy actions, and a single deadline shared by every hop.
 */
#include "base/net/redirects.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "support/http_test_server.hpp"
#include "support/test_tls.hpp"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::HttpTestServer;
using velmora::testing::TestPki;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;

class RedirectsTest : public ::testing::Test {
 protected:
  // The CA file comes from TestPki so that certificates from both servers verify. The result of
  // create is dereferenced, so this helper assumes creation succeeds.
  std::shared_ptr<HttpClient> client(std::chrono::milliseconds total = 10s) {
    HttpClientOptions o;
    o.ca_file = TestPki::shared().ca_file().string();
    o.total_timeout = total;
    return *HttpClient::create(rt.executor(), o);
  }

  std::expected<HttpResponse, HttpError> open(const std::shared_ptr<HttpClient>& c, HttpRequest request,
                                              RedirectPolicy policy) {
    // The lambda captures by reference. This works because block_on waits for the coroutine to
    // finish before c, request and policy go out of scope.
    auto body = [&]() -> asio::awaitable<std::expected<HttpResponse, HttpError>> {
      auto op = open_following_redirects(*c, request, policy);
      auto stream = co_await std::move(op);
      if (!stream) co_return std::unexpected(stream.error());
      HttpResponse head;
      head.status = stream->status();
      // The status is copied from the stream before reading, so stop cases report the redirect
      // status itself. The body is capped at 1 << 20 bytes, which is 1 MiB.
      auto read = stream->read_all(std::move(head), 1 << 20);
      co_return co_await std::move(read);
    };
    return rt.block_on(body());
  }

  // A policy that follows every redirect and gives no message.
  static RedirectDecision always(const RedirectAttempt&) { return {RedirectAction::follow, {}}; }

  Runtime rt{2};
  HttpTestServer a{{.tls = true}};
  HttpTestServer b{{.tls = true}};
};

// A POST sent through a 303 or 302 arrives at /seen as a GET with no body ("GET:"). Through a 307
// it keeps both the method and the body ("POST:data").
TEST_F(RedirectsTest, MethodAndBodyPerStatus) {
  a.route("/303", [](const TestRequest&) { return TestReply::redirect(303, "/seen"); });
  a.route("/302", [](const TestRequest&) { return TestReply::redirect(302, "/seen"); });
  a.route("/307", [](const TestRequest&) { return TestReply::redirect(307, "/seen"); });
  a.route("/seen", [](const TestRequest& r) { return TestReply::text(200, r.method + ":" + r.body); });
  const auto c = client();
  const std::pair<std::string, std::string> cases[] = {{"/303", "GET:"}, {"/302", "GET:"}, {"/307", "POST:data"}};
  for (const auto& [path, seen] : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = a.url(path);
    r.body = "data";
    auto got = open(c, r, always);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(got->body, seen) << path;
  }
}

// A same-origin hop keeps Cookie and Authorization. A hop to server b drops both of them, yet
// X-Other still reaches it.
TEST_F(RedirectsTest, CredentialsStayWithTheirOrigin) {
  auto echo = [](const TestRequest& r) {
    return TestReply::text(200, r.header("cookie").value_or("-") + "|" + r.header("authorization").value_or("-") +
                                    "|" + r.header("x-other").value_or("-"));
  };
  a.route("/same", [](const TestRequest&) { return TestReply::redirect(302, "/echo"); });
  a.route("/away", [this](const TestRequest&) { return TestReply::redirect(302, b.url("/echo")); });
  a.route("/echo", echo);
  b.route("/echo", echo);
  HttpRequest r;
  r.headers = {{"Cookie", "c=1"}, {"Authorization", "Bearer t"}, {"X-Other", "o"}};
  std::vector<std::vector<std::string>> chains;
  // Records each chain so far plus the next URL. Each open here makes one hop, so two opens give
  // two entries of two URLs each.
  auto record = [&](const RedirectAttempt& attempt) {
    chains.emplace_back(attempt.chain.begin(), attempt.chain.end());
    chains.back().push_back(std::string(attempt.next_url));
    return RedirectDecision{RedirectAction::follow, {}};
  };
  const auto c = client();
  r.url = a.url("/same");
  EXPECT_EQ(open(c, r, record)->body, "c=1|Bearer t|o");
  r.url = a.url("/away");
  EXPECT_EQ(open(c, r, record)->body, "-|-|o");
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0], (std::vector<std::string>{a.url("/same"), a.url("/echo")}));
  EXPECT_EQ(chains[1], (std::vector<std::string>{a.url("/away"), b.url("/echo")}));
}

// /hop redirects to itself after 150 ms, so following it never ends on its own.
TEST_F(RedirectsTest, StopFailAndOneDeadlineForAllHops) {
  a.route("/hop", [](const TestRequest&) {
    TestReply r = TestReply::redirect(302, "/hop");
    r.head_delay = 150ms;
    return r;
  });
  const auto c = client();
  HttpRequest r;
  r.url = a.url("/hop");
  // With stop, the 302 itself comes back as the response.
  auto stopped = open(c, r, [](const RedirectAttempt&) { return RedirectDecision{RedirectAction::stop, {}}; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 302);
  // With fail, the result is a redirect_failed error that carries the policy's message.
  auto failed = open(c, r, [](const RedirectAttempt&) { return RedirectDecision{RedirectAction::fail, "no thanks"}; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, HttpErrc::redirect_failed);
  EXPECT_EQ(failed.error().message, "no thanks");
  r.timeout = 400ms;  // each hop is in time, the chain is not
  auto late = open(c, r, always);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().timed_out);
}

}  // namespace
}  // namespace velmora::net
