// The LIVE HTTP client against loopback servers: redirect rule, body limits,
// the 10 s deadline and the signing service's API key.
#include "native/live/live_http.hpp"

#include <gtest/gtest.h>

#include "native/live/live_fixture.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using velmora::testing::HttpTestServer;
using velmora::testing::ScopedEnv;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;

// Flattens one request into comparable values. Status 0 means the send itself failed, so only
// error is set. Otherwise status holds the response code, and either body or error is filled by
// the limited read.
struct Outcome {
  int status = 0;
  std::string body;
  std::string error;  // the send error's text, or the body reader's reason
};

class LiveHttpTest : public testing::LiveFixture {
 protected:
  // Sends a GET to url through the shared client, with the signing key header added from the
  // environment. It then reads the body capped at limit bytes, all in one coroutine that the
  // fixture's runtime blocks on. Every body-read failure must carry the internal close code, so
  // the cases only compare reason texts.
  Outcome get(const LiveHttpClient& c, std::string url, std::size_t limit = kLiveReplyLimit) {
    auto body = [&]() -> boost::asio::awaitable<Outcome> {
      net::HttpRequest request;
      request.url = url;
      auto send = c.send(with_sign_api_key(std::move(request)));
      auto response = co_await std::move(send);
      // A failed send gives status 0 and the error's message, never a body.
      if (!response) co_return Outcome{0, {}, response.error().message};
      Outcome out;
      out.status = response->status();
      auto read = read_body_limited(*response, limit);
      auto got = co_await std::move(read);
      if (got) {
        out.body = std::move(*got);
      } else {
        EXPECT_EQ(got.error().code, close_code::kInternal);
        // A read failure with no reason leaves error empty, so such a case can only be told apart
        // by its status or body.
        out.error = got.error().reason.value_or("");
      }
      co_return out;
    };
    return run(body());
  }

  // Two TLS servers on separate ports. elsewhere serves only as a redirect target that the client
  // must never reach.
  HttpTestServer server{{.tls = true}};
  HttpTestServer elsewhere{{.tls = true}};
};

// Redirects on the same origin are followed up to three times. A redirect to another host name,
// another port or plain http comes back to the caller as the 302 itself. A fourth redirect fails
// the send wherever it points. For example, /three goes through /three-2, /three-3 and /end, three
// hops, and ends with 200. /four needs four hops and fails.
TEST_F(LiveHttpTest, RedirectRule) {
  auto to = [](std::string location) {
    return [location](const TestRequest&) { return TestReply::redirect(302, location); };
  };
  server.route("/end", [](const TestRequest&) { return TestReply::text(200, "end"); });
  server.route("/same", to("/end"));
  // Same server and port, but under the name localhost, so only the host differs.
  server.route("/other-host", to(server.url("/end", "localhost")));
  server.route("/other-port", to(elsewhere.url("/end")));
  server.route("/to-http", to("http://127.0.0.1:" + std::to_string(server.port()) + "/end"));
  server.route("/three", to("/three-2"));
  server.route("/three-2", to("/three-3"));
  server.route("/three-3", to("/end"));
  server.route("/four", to("/four-2"));
  server.route("/four-2", to("/four-3"));
  server.route("/four-3", to("/four-4"));
  server.route("/four-4", to("/end"));
  server.route("/late-leave", to("/late-2"));
  server.route("/late-2", to("/late-3"));
  server.route("/late-3", to("/late-4"));
  server.route("/late-4", to(elsewhere.url("/end")));
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/same", 200, ""},
      {"/other-host", 302, ""},  // handed back to the caller as it is
      {"/other-port", 302, ""},
      {"/to-http", 302, ""},
      {"/three", 200, ""},
      {"/four", 0, "too many redirects"},
      {"/late-leave", 0, "too many redirects"},  // the fourth redirect fails wherever it points
      {"/late-2", 302, ""},                      // three redirects, the third one away: handed back
  };
  const auto c = client();
  for (const auto& k : cases) {
    const Outcome o = get(c, server.url(k.path));
    EXPECT_EQ(o.status, k.status) << k.path;
    EXPECT_EQ(o.error, k.error) << k.path;
    if (k.status == 200) {
      EXPECT_EQ(o.body, "end") << k.path;
    }
  }
  // No case reached the second server, not even those whose 302 pointed at it.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The limit includes its last byte: exactly kLimit bytes come back whether framed by length or by
// chunks, and kLimit + 1 fails with http-size under every framing. The endless case streams 2^40
// bytes until close, so passing shows that the reader stops at the cap.
TEST_F(LiveHttpTest, BodyLimit) {
  constexpr std::size_t kLimit = 100'000;
  struct Case {
    std::string name;
    std::size_t size;
    TestReply::Framing framing;
    std::string error;
  };
  const Case cases[] = {
      {"exact", kLimit, TestReply::Framing::length, ""},
      {"exact_chunked", kLimit, TestReply::Framing::chunked, ""},
      {"one_more", kLimit + 1, TestReply::Framing::length, "http-size"},
      {"one_more_chunked", kLimit + 1, TestReply::Framing::chunked, "http-size"},
      {"until_close", kLimit + 1, TestReply::Framing::until_close, "http-size"},
      {"endless", std::size_t{1} << 40, TestReply::Framing::until_close, "http-size"},
  };
  const auto c = client();
  for (const auto& k : cases) {
    // Each case adds its own route. The handler captures the case by value, so it outlives the
    // loop iteration.
    server.route("/" + k.name, [k](const TestRequest&) {
      TestReply r;
      r.generated_size = k.size;
      r.framing = k.framing;
      return r;
    });
    const Outcome o = get(c, server.url("/" + k.name), kLimit);
    EXPECT_EQ(o.error, k.error) << k.name;
    // A failed read keeps no partial body.
    EXPECT_EQ(o.body.size(), k.error.empty() ? k.size : 0) << k.name;
  }
}

// The total deadline here is 2 s. A body that stalls after 5 000 of 10 000 bytes still yields
// status 200, but its read fails with http-body. A server that never answers makes the send itself
// fail, giving status 0.
TEST_F(LiveHttpTest, StalledBodyFailsAtTheRequestDeadline) {
  server.route("/stall", [](const TestRequest&) {
    TestReply r;
    r.generated_size = 10'000;
    r.stall_after = 5'000;
    return r;
  });
  server.route("/stall-head", [](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  // Long enough for the handshake and the head on a busy machine under wine;
  // the stalled body then meets it.
  const auto c = client(2s);
  const Outcome body = get(c, server.url("/stall"));
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.error, "http-body");
  const Outcome head = get(c, server.url("/stall-head"));
  EXPECT_EQ(head.status, 0);
  EXPECT_FALSE(head.error.empty());
}

// The key is taken from SIGN_API_KEY for each request, so each case's scoped variable changes it
// for the shared client. Unset and empty both send no header. A control character in the value
// makes the send fail.
TEST_F(LiveHttpTest, SignApiKey) {
  server.fallback([](const TestRequest& r) { return TestReply::text(200, r.header("x-api-key").value_or("<none>")); });
  struct Case {
    std::optional<std::string> value;
    std::string seen;  // what the server saw, or the failure
  };
  const Case cases[] = {
      {std::nullopt, "<none>"},
      {"", "<none>"},
      {"key-123", "key-123"},
      {"  spaced key ", "spaced key"},  // sent as given; the server's parser drops the blanks around it
#ifndef _WIN32
      {"\xff\xfe", "<none>"},  // not UTF-8 (Windows' environment is UTF-16: every value reads as UTF-8)
#endif
      {"bad\x01key", "<send error>"},
  };
  const auto c = client();
  for (const auto& k : cases) {
    ScopedEnv key("SIGN_API_KEY", k.value);
    const Outcome o = get(c, server.url("/key"));
    // A send error is turned into the marker text, so it can be compared with the expected seen
    // value.
    EXPECT_EQ(o.status == 0 ? "<send error>" : o.body, k.seen) << k.value.value_or("unset");
    // The key never shows up in an error text.
    if (k.value && !k.value->empty()) {
      EXPECT_EQ(o.error.find(*k.value), std::string::npos);
    }
  }
}

// with_sign_api_key appends the header after the existing ones and keeps the value byte for byte,
// outer blanks included. The trimming seen over the wire is done by the test server.
TEST(SignApiKey, ValueIsAddedExactlyAsGiven) {
  ScopedEnv key("SIGN_API_KEY", "  spaced key ");
  net::HttpRequest request;
  request.headers.push_back({"Accept", "x"});
  const net::HttpRequest keyed = with_sign_api_key(request);
  ASSERT_EQ(keyed.headers.size(), 2u);
  EXPECT_EQ(keyed.headers[1].name, "x-api-key");
  EXPECT_EQ(keyed.headers[1].value, "  spaced key ");
}

// The client sends its fixed user agent and keeps no cookies. The cookie set by /set is not sent
// back to /echo, whose body ends right after the separator.
TEST_F(LiveHttpTest, DefaultUserAgentAndNoCookieStore) {
  server.route("/set", [](const TestRequest&) {
    TestReply r = TestReply::text(200, "ok");
    r.headers.push_back({"Set-Cookie", "session=abc; Path=/"});
    return r;
  });
  server.route("/echo", [](const TestRequest& r) {
    return TestReply::text(200, r.header("user-agent").value_or("") + "|" + r.header("cookie").value_or(""));
  });
  const auto c = client();
  EXPECT_EQ(get(c, server.url("/set")).body, "ok");
  EXPECT_EQ(get(c, server.url("/echo")).body, std::string(kLiveUserAgent) + "|");
  // Pins the agent's length at 111 characters, so any change to the constant fails here.
  EXPECT_EQ(kLiveUserAgent.size(), 111u);
}

}  // namespace
}  // namespace velmora::live
