// The account proxy through the real local server, against a recording
// loopback account service.
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/account/account_proxy.hpp"
#include "native/http_handoff/http_rules.hpp"
#include "support/eventually.hpp"
#include "support/peak_rss.hpp"
#include "support/server_fixture.hpp"
#include "support/time_scale.hpp"
#include "support/http_test_server.hpp"
#include "support/test_tls.hpp"

namespace velmora::account {
namespace {

using namespace velmora::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = std::optional<lb::http::response<lb::http::string_body>>;
using lb::http::status;

// Checks a local JSON error answer: the status, a body built by server::json_error_body from text,
// a JSON content type and no-store. An ASSERT failure here returns only from this helper.
void expect_json_error(const Response& res, unsigned code, std::string_view text) {
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), code);
  EXPECT_EQ(res->body(), server::json_error_body(text));
  EXPECT_EQ(res->at(lb::http::field::content_type), "application/json");
  EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
}

// Collects every value of the named header, matched without regard to case, in answer order.
// Duplicates are kept so that tests can check a header appears exactly once.
std::vector<std::string> header_values(const lb::http::response<lb::http::string_body>& res, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : res) {
    if (ascii_iequals(f.name_string(), name)) out.emplace_back(f.value());
  }
  return out;
}

// The local server in front of a loopback account service, plain or TLS.
class AccountProxyTest : public server::LocalServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter selects TLS for the loopback service. The test PKI must be the trust store
  // before either server starts. Paths without their own route answer {"ok":true}. account_base
  // and customize() both run before the local server starts, so the server picks up the service
  // address and any option a subclass sets.
  void SetUp() override {
    if (GetParam()) TestPki::shared().install_as_trust_store();
    upstream = std::make_unique<HttpTestServer>(HttpTestServer::Options{.tls = GetParam()});
    upstream->fallback([](const TestRequest&) { return TestReply::json(200, R"({"ok":true})"); });
    account_base = upstream->base_url();
    customize();
    server::LocalServerTest::SetUp();
  }
  // The hook for subclasses to change service_options before the local server is started; by
  // default it changes nothing.
  virtual void customize() {}

  // Opens a new connection for each call. head tells the reader that no body follows the header.
  Response ask(const std::string& bytes, bool head = false) {
    RawHttpClient client(server->port());
    client.send(bytes);
    return client.read_response(head);
  }
  // The only Origin value that the proxy accepts for requests that change things.
  std::string origin() const { return "http://" + host(); }

  std::unique_ptr<HttpTestServer> upstream;
};

// Each test in this suite runs twice, against a plain service and a TLS service, and the run names
// end in "plain" and "tls".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, AccountProxyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(AccountProxyTest, ForwardsListedHeadersByteForByteAndAddsItsOwn) {
  const std::string body = R"({"text":"Cześć"})";
  // Accept and Cookie are each sent twice, the second Accept in lower case. Only the first value
  // of each is expected upstream. X-Custom, the desktop token and the browser's Referer are not
  // forwarded.
  std::string req = "POST /api/tts/synthesize?voice=pl&x=%2F HTTP/1.1\r\nHost: " + host() +
                    "\r\n"
                    "User-Agent: Velmora Test/1.0 (x; y)\r\n"
                    "Accept: audio/wav, */*;q=0.1\r\n"
                    "accept: second/value\r\n"
                    "Accept-Language: pl-PL,pl;q=0.9\r\n"
                    "Authorization: Bearer a.b.c\r\n"
                    "Content-Type: application/json\r\n"
                    "Cookie: sid=abc; theme=dark\r\n"
                    "Cookie: later=1\r\n"
                    "If-Modified-Since: Wed, 21 Oct 2026 07:28:00 GMT\r\n"
                    "If-None-Match: \"v1\", W/\"v2\"\r\n"
                    "Accept-Encoding: gzip, br\r\n"
                    "Referer: http://elsewhere.example/\r\n"
                    "X-Custom: not forwarded\r\n"
                    "x-velmora-desktop: " + ctx->session_token + "\r\n"
                    "Origin: " +
                    origin() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto res = ask(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  EXPECT_EQ(res->body(), R"({"ok":true})");

  const auto seen = upstream->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  // The query, including the escaped "%2F", reaches the service unchanged.
  EXPECT_EQ(r.target, "/api/tts/synthesize?voice=pl&x=%2F");
  EXPECT_EQ(r.body, body);
  // The order here is the proxy's own, not the request's: User-Agent was sent first but is
  // expected after If-None-Match. Origin and Referer are replaced with the service's base,
  // x-velmora-client is added, and Accept-Encoding becomes identity whatever the client asked for.
  const Headers expected = {
      {"Accept", "audio/wav, */*;q=0.1"},
      {"Accept-Language", "pl-PL,pl;q=0.9"},
      {"Authorization", "Bearer a.b.c"},
      {"Content-Type", "application/json"},
      {"Cookie", "sid=abc; theme=dark"},
      {"If-Modified-Since", "Wed, 21 Oct 2026 07:28:00 GMT"},
      {"If-None-Match", "\"v1\", W/\"v2\""},
      {"User-Agent", "Velmora Test/1.0 (x; y)"},
      {"Origin", account_base},
      {"Referer", account_base + "/"},
      {"x-velmora-client", "desktop"},
      {"Accept-Encoding", "identity"},
  };
  Headers got;
  for (const auto& h : r.headers) {
    // Host and Content-Length are checked on their own. Host names the loopback service with its
    // port, and the length is the body size. Every other header is compared in order.
    if (ascii_iequals(h.name, "Host")) {
      EXPECT_EQ(h.value, "127.0.0.1:" + std::to_string(upstream->port()));
    } else if (ascii_iequals(h.name, "Content-Length")) {
      EXPECT_EQ(h.value, std::to_string(body.size()));
    } else {
      got.emplace_back(h.name, h.value);
    }
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Names are compared without regard to case, and values byte for byte.
    EXPECT_TRUE(ascii_iequals(got[i].first, expected[i].first)) << got[i].first;
    EXPECT_EQ(got[i].second, expected[i].second) << expected[i].first;
  }
}

// Every method but GET needs the session token, and every one but GET and
// HEAD the local Origin too: any local process can write an Origin.
TEST_P(AccountProxyTest, OriginAndTokenRulesForMethodsThatChangeThings) {
  // wrong sends a token of 64 'f' characters, which has a token's length but is not the session's
  // token.
  enum class Token { none, right, wrong };
  struct Case {
    std::string method, target;
    std::optional<std::string> origin;
    Token token;
    std::optional<std::string_view> refusal;  // nothing: forwarded
  };
  // Origin must equal origin() exactly: a trailing slash, an upper-case scheme or a trailing
  // non-ASCII byte are each refused. When both Origin and token are missing, the Origin text is
  // given, so Origin is checked first. PURGE is held to the same rules as POST.
  const std::vector<Case> cases = {
      {"POST", "/api/tts/synthesize", origin(), Token::right, std::nullopt},
      {"POST", "/api/tts/synthesize", origin(), Token::none, kUnauthorizedText},
      {"POST", "/api/tts/synthesize", origin(), Token::wrong, kUnauthorizedText},
      {"POST", "/api/tts/synthesize", std::nullopt, Token::right, kInvalidOriginText},
      {"POST", "/api/tts/synthesize", "http://evil.example", Token::right, kInvalidOriginText},
      {"POST", "/api/tts/synthesize", std::nullopt, Token::none, kInvalidOriginText},
      {"PUT", "/api/x", origin() + "/", Token::right, kInvalidOriginText},
      {"DELETE", "/api/x", "HTTP://" + host(), Token::right, kInvalidOriginText},
      {"PATCH", "/api/x", origin() + "\x80", Token::right, kInvalidOriginText},
      {"DELETE", "/api/x", origin(), Token::none, kUnauthorizedText},
      {"PURGE", "/api/x", origin(), Token::right, std::nullopt},  // a method of no standard
      {"PURGE", "/api/x", origin(), Token::none, kUnauthorizedText},
      {"GET", "/api/auth/session", std::nullopt, Token::none, std::nullopt},
      {"GET", "/api/auth/session", "http://evil.example", Token::none, std::nullopt},
      {"HEAD", "/api/auth/session", std::nullopt, Token::right, std::nullopt},
      {"HEAD", "/api/auth/session", std::nullopt, Token::none, kUnauthorizedText},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.origin.value_or("(none)") + " token " +
                 std::to_string(static_cast<int>(c.token)));
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.token == Token::right) headers.emplace_back("x-velmora-desktop", ctx->session_token);
    if (c.token == Token::wrong) headers.emplace_back("x-velmora-desktop", std::string(64, 'f'));
    // Methods other than GET and HEAD carry a "{}" body. HEAD tells the reader to expect no body.
    auto res = ask(http_request(c.method, c.target, host(), headers, c.method == "GET" || c.method == "HEAD" ? "" : "{}"),
                   c.method == "HEAD");
    // A refused HEAD has no body to compare with the JSON error, so only its 403 status is
    // checked.
    if (c.refusal && c.method == "HEAD") {
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->result_int(), 403u);
      continue;
    }
    if (c.refusal) {
      expect_json_error(res, 403, *c.refusal);
      continue;
    }
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::ok);
    ++forwarded;
    // Waits until the service has recorded this request before reading the last one it saw.
    ASSERT_TRUE(upstream->wait_for_requests(forwarded));
    const auto last = upstream->requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.target, c.target);
  }
  // The count equals the forwarded cases exactly, so no refused request reached the service.
  EXPECT_EQ(upstream->requests().size(), forwarded);
}

TEST_P(AccountProxyTest, TargetIsPathAndQueryWithoutTheFragment) {
  // Percent escapes, "+" and empty query pairs pass through untouched, and only the fragment is
  // cut: "/api/users?next=/x#section" is sent as "/api/users?next=/x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api?x=1", "/api?x=1"},
      {"/api", "/api"},
      {"/api/", "/api/"},
      {"/api/a%2Fb/%7Ec?q=%20+&&r=%C5%BC", "/api/a%2Fb/%7Ec?q=%20+&&r=%C5%BC"},
      {"/api/users?next=/x#section", "/api/users?next=/x"},
      {"/api/users#only", "/api/users"},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(sent);
    // The count before the call, so the wait below picks out this case's request.
    const std::size_t before = upstream->requests().size();
    auto res = ask(http_request("GET", sent, host()));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::ok);
    ASSERT_TRUE(upstream->wait_for_requests(before + 1));
    EXPECT_EQ(upstream->requests().back().target, expected);
  }
}

// Dot segments are resolved before the route is chosen, the way the service
// (or a lenient server that also reads "%2f", "%5c" and "\\" as "/") will
// read the path: what leaves /api, or lands on a local route under it, is
// refused and never sent; what stays is sent as it was routed.
TEST_P(AccountProxyTest, DotSegmentsNeverLeaveTheProxiedPrefix) {
  struct Case {
    std::string target;
    // A value gives the exact target that the service must receive after resolution.
    std::optional<std::string> sent;  // nothing: refused with 404, nothing reaches the service
  };
  // Worked example: "/api/x/%2E%2e/auth/./session?next=/../x" becomes
  // "/api/auth/session?next=/../x", because the escaped dots count as "..", which removes "x",
  // "./" is removed, and the query is not touched. "/api/obsolete/.." resolves to "/api/" and is
  // still sent, while "/api/.." resolves to "/" and is refused. "/api/a%2Fb/../c" becomes "/api/c"
  // because ".." removes the whole "a%2Fb" segment. "/API/..." does not match the lower-case
  // prefix.
  const std::vector<Case> cases = {
      {"/api/../../etc/passwd", std::nullopt},
      {"/api/..", std::nullopt},
      {"/api/%2e%2e/admin", std::nullopt},
      {"/api/%2E%2e/admin", std::nullopt},
      {"/api/.%2E/admin", std::nullopt},
      {"/api/%2e./%2e%2E/x", std::nullopt},
      {"/api/x/../obs/media", std::nullopt},        // the overlay API's route, not the service's
      {"/api/x/%2e%2e/obs", std::nullopt},
      {"/api/./blog/posts", std::nullopt},          // the blog feed's route
      {"/api/..%2f..%2fadmin", std::nullopt},
      {"/api/x%2F..%2F..%2Fadmin?q=1", std::nullopt},
      {"/api/..%5c..%5Cadmin", std::nullopt},
      {"/api/..\\..\\etc/passwd", std::nullopt},
      {"/api/x\\..\\..\\obs/media", std::nullopt},
      {"/api/..#/x", std::nullopt},
      {"/apix/../api/auth/session", std::nullopt},  // only looks like /api: never the proxy's
      {"/api%2f..%2fadmin", std::nullopt},
      {"/API/../etc/passwd", std::nullopt},
      {"/api/x/../auth/session", "/api/auth/session"},
      {"/api/x/%2E%2e/auth/./session?next=/../x", "/api/auth/session?next=/../x"},
      {"/api/../api/tts/./", "/api/tts/"},
      {"/api/a%2Fb/../c", "/api/c"},
      {"/api/a%2Fb", "/api/a%2Fb"},
      {"/api/obsolete/..", "/api/"},
  };
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = ask(http_request("GET", c.target, host()));
    ASSERT_TRUE(res.has_value());
    // A refusal is a 404, and the service is not contacted.
    if (!c.sent) {
      EXPECT_EQ(res->result_int(), 404u);
      continue;
    }
    EXPECT_EQ(res->result(), status::ok);
    ++forwarded;
    ASSERT_TRUE(upstream->wait_for_requests(forwarded));
    EXPECT_EQ(upstream->requests().back().target, *c.sent);
  }
  const auto seen = upstream->requests();
  ASSERT_EQ(seen.size(), forwarded);
  // Whatever was forwarded still starts with "/api/".
  for (const auto& r : seen) EXPECT_TRUE(r.target.starts_with("/api/")) << r.target;
}

TEST_P(AccountProxyTest, AnswerHeadersAreRewrittenAndNothingElsePasses) {
  // The service answers with two Locations, cookies in several shapes, caching validators and
  // headers of its own, so the test can check each rewrite and each header that is dropped.
  upstream->route("/api/login", [](const TestRequest&) {
    TestReply r;
    r.status = 302;
    r.body = "moved";
    r.headers = {{"Location", "/login?next=%2F"},
                 {"Location", "/second"},
                 {"Set-Cookie", "sid=abc ; Path=/ ;Domain=app.velmora.test; Secure;HttpOnly; SameSite=None"},
                 {"Set-Cookie", "bad=\x80"},
                 {"Set-Cookie", "; Path=/"},
                 {"Set-Cookie", "pref=dark; Max-Age=60; SameSite=Strict"},
                 {"ETag", "\"e1\""},
                 {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"},
                 {"X-Service", "yes"},
                 {"Strict-Transport-Security", "max-age=1"}};
    return r;
  });
  auto res = ask(http_request("GET", "/api/login", host()));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 302u);
  EXPECT_EQ(res->body(), "moved");
  // Only the first Location passes, rewritten onto the local origin; the second is dropped.
  EXPECT_EQ(header_values(*res, "Location"), std::vector<std::string>{origin() + "/login?next=%2F"});
  // The first cookie is normalised to "; " separators and loses Domain and Secure, and
  // SameSite=None becomes Lax. A cookie with a non-ASCII byte and one with no name or value are
  // dropped, and the Strict cookie passes unchanged.
  EXPECT_EQ(header_values(*res, "Set-Cookie"),
            (std::vector<std::string>{"sid=abc; Path=/; HttpOnly; SameSite=Lax", "pref=dark; Max-Age=60; SameSite=Strict"}));
  // The proxy sets these three headers itself, using the default content type because the service
  // gave none.
  EXPECT_EQ(header_values(*res, "Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(header_values(*res, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(header_values(*res, "Content-Type"), std::vector<std::string>{std::string(kDefaultContentType)});
  // The service's validators, its own header, HSTS and a Content-Length all fail to reach the
  // local answer.
  for (const char* name : {"ETag", "Last-Modified", "X-Service", "Strict-Transport-Security", "Content-Length"}) {
    EXPECT_TRUE(header_values(*res, name).empty()) << name;
  }
}

// An answer of the service runs on the local origin: whatever its type
// (pages, and the others a browser runs script in), it gets the web
// client's own page rules.
TEST_P(AccountProxyTest, AnswersOfTheServiceCarryTheSecurityHeadersOfTheWebClient) {
  // Script-running types sit next to JSON, plain text, differences of case and space, and
  // "text/htmlx". Each one must get the same header set.
  const std::vector<std::string> types = {
      "text/html; charset=utf-8", "TEXT/HTML", " text/html ;charset=utf-8", "application/xhtml+xml",
      "image/svg+xml", "text/xml", "application/xml", "text/xsl", "application/rss+xml",
      "application/atom+xml", "application/json", "text/plain", "text/htmlx",
  };
  for (const auto& type : types) {
    SCOPED_TRACE(type);
    upstream->route("/api/page", [type](const TestRequest&) {
      return TestReply::text(200, "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", type);
    });
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const bool head = method == "HEAD";
      // HEAD needs the token under the proxy's method rules; GET does not.
      auto res = ask(http_request(method, "/api/page", host(), head ? token_header() : Headers{}), head);
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->result_int(), 200u);
      std::vector<std::string> names;
      for (const auto& f : *res) names.emplace_back(f.name_string());
      // Transfer-Encoding is left out because whether it appears depends on how the body is
      // framed, not on these rules.
      std::erase_if(names, [](const std::string& n) { return ascii_iequals(n, "Transfer-Encoding"); });
      // The exact set and order of the headers, for both GET and HEAD.
      const std::vector<std::string> expected = {"Cache-Control", "X-Content-Type-Options", "Content-Type",
                                                 "Content-Security-Policy", "Referrer-Policy", "X-Frame-Options"};
      EXPECT_EQ(names, expected);
      EXPECT_EQ(header_values(*res, "Cache-Control"), std::vector<std::string>{"no-store"});
      EXPECT_EQ(header_values(*res, "Content-Security-Policy"),
                std::vector<std::string>{std::string(server::kContentSecurityPolicy)});
      EXPECT_EQ(header_values(*res, "Referrer-Policy"), std::vector<std::string>{"no-referrer"});
      EXPECT_EQ(header_values(*res, "X-Frame-Options"), std::vector<std::string>{"DENY"});
    }
  }
}

TEST_P(AccountProxyTest, LocationRewrites) {
  const std::string service = account_base;
  // A relative path, or an absolute URL on the service's base, is moved onto the local origin with
  // its path and query kept. An unrelated absolute URL and text that does not parse pass through
  // as they are. A value with a non-visible byte removes the header altogether.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/login", origin() + "/login"},
      {service + "/login?next=%2F", origin() + "/login?next=%2F"},
      {"https://accounts.example.com/auth?x=1", "https://accounts.example.com/auth?x=1"},
      {"http://[broken/", "http://[broken/"},
      {"\x80/x", ""},  // not visible text: no Location at all
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    upstream->route("/api/go", [location](const TestRequest&) { return TestReply::redirect(303, location); });
    auto res = ask(http_request("GET", "/api/go", host()));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 303u);
    const auto values = header_values(*res, "Location");
    if (expected.empty()) EXPECT_TRUE(values.empty());
    else EXPECT_EQ(values, std::vector<std::string>{expected});
  }
}

TEST_P(AccountProxyTest, ContentTypeStatusAndConditionalAnswers) {
  struct Case {
    std::string path;
    TestReply reply;
    std::string content_type;
  };
  TestReply none;
  none.status = 200;
  none.body = "{}";
  TestReply non_ascii = TestReply::text(200, "{}", "text/plain; charset=\xC5\xBC");
  TestReply teapot = TestReply::text(418, "short and stout", "text/plain");
  TestReply failing = TestReply::json(503, R"({"error":"down"})");
  // A missing or non-ASCII content type becomes kDefaultContentType. Unusual statuses such as 418,
  // and error statuses such as 503, pass through with their bodies.
  const std::vector<Case> cases = {
      {"/api/none", none, std::string(kDefaultContentType)},
      {"/api/non-ascii", non_ascii, std::string(kDefaultContentType)},
      {"/api/teapot", teapot, "text/plain"},
      {"/api/down", failing, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The reply is copied into the handler, so each route keeps its own.
    upstream->route(c.path, [reply = c.reply](const TestRequest&) { return reply; });
    auto res = ask(http_request("GET", c.path, host()));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), static_cast<unsigned>(c.reply.status));
    EXPECT_EQ(res->body(), c.reply.body);
    EXPECT_EQ(header_values(*res, "Content-Type"), std::vector<std::string>{c.content_type});
  }

  // The service answers 304 only when the forwarded If-None-Match equals its ETag, so a 304 here
  // shows that the validator went through.
  upstream->route("/api/cached", [](const TestRequest& r) {
    TestReply reply;
    reply.status = r.header("If-None-Match") == "\"v1\"" ? 304 : 200;
    reply.headers = {{"ETag", "\"v1\""}};
    if (reply.status == 200) reply.body = "fresh";
    return reply;
  });
  RawHttpClient client(server->port());
  // The same connection is used for both requests, so the second read proves that no stray bytes
  // followed the 304.
  client.send(http_request("GET", "/api/cached", host(), {{"If-None-Match", "\"v1\""}}));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::not_modified);
  EXPECT_TRUE(res->body().empty());
  // The connection stays usable: the 304 carried no body.
  client.send(http_request("GET", "/api/cached", host()));
  res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body(), "fresh");
}

TEST_P(AccountProxyTest, HeadAnswersCarryHeadersWithoutBody) {
  upstream->route("/api/file", [](const TestRequest& r) {
    // 202 comes only for HEAD, so a 202 proves that the method was forwarded as HEAD. The service
    // also declares a length of 1234 with no body.
    TestReply reply = TestReply::text(r.method == "HEAD" ? 202 : 500, "", "text/csv");
    reply.headers.push_back({"Set-Cookie", "h=1; Secure"});
    reply.content_length = "1234";
    return reply;
  });
  RawHttpClient client(server->port());
  client.send(http_request("HEAD", "/api/file", host(), token_header()));
  auto res = client.read_response(true);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 202u);
  EXPECT_EQ(header_values(*res, "Content-Type"), std::vector<std::string>{"text/csv"});
  // Secure is stripped from the cookie, leaving "h=1".
  EXPECT_EQ(header_values(*res, "Set-Cookie"), std::vector<std::string>{"h=1"});
  // The service's declared length is not passed on.
  EXPECT_TRUE(header_values(*res, "Content-Length").empty());
  // Nothing follows the head: the next answer on the connection parses.
  client.send(http_request("GET", "/api/other", host()));
  res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body(), R"({"ok":true})");
}

TEST_P(AccountProxyTest, CodedAnswerDespiteTheRequestIsDecoded) {
  const std::string plain(5000, 'z');
  // compressBound covers the zlib format, and the 32 extra bytes leave room for the larger gzip
  // header and trailer.
  std::string coded(compressBound(plain.size()) + 32, '\0');
  z_stream zs{};
  // A windowBits of 16 + 15 asks zlib for the gzip wrapper with the largest window.
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(coded.data());
  zs.avail_out = static_cast<uInt>(coded.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes that deflate actually produced.
  coded.resize(zs.total_out);
  deflateEnd(&zs);
  upstream->route("/api/gz", [coded](const TestRequest&) {
    TestReply r = TestReply::text(200, coded, "text/plain");
    r.headers.push_back({"Content-Encoding", "gzip"});
    return r;
  });
  auto res = ask(http_request("GET", "/api/gz", host()));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  // The service sends gzip even though the proxy asked for identity. The proxy decodes it and
  // drops Content-Encoding, so the client gets the plain 5000 bytes.
  EXPECT_EQ(res->body(), plain);
  EXPECT_TRUE(header_values(*res, "Content-Encoding").empty());

  // A coding nobody can undo cannot become a local answer.
  upstream->route("/api/zstd", [](const TestRequest&) {
    TestReply r = TestReply::text(200, "????", "text/plain");
    r.headers.push_back({"Content-Encoding", "zstd"});
    return r;
  });
  // A coding that the proxy cannot decode gives a 502 with kInvalidAnswerText instead of a garbled
  // body.
  expect_json_error(ask(http_request("GET", "/api/zstd", host())), 502, kInvalidAnswerText);
}

TEST_P(AccountProxyTest, UpstreamDroppingMidBodyCutsTheLocalAnswer) {
  // The handle lets the test write to and drop the service's streamed body while the local client
  // is reading.
  ReplyControl control;
  upstream->route("/api/big", [control](const TestRequest&) {
    TestReply r = TestReply::text(200, "", "application/octet-stream");
    r.stream = control;
    return r;
  });
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/api/big", host()));
  auto head = client.read_stream_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result(), status::ok);
  control.write("first line\n");
  EXPECT_EQ(client.next_line(), "first line");
  // After the drop, the local body ends without a proper end of stream, so the client can tell a
  // cut answer from a complete one.
  control.drop();
  EXPECT_EQ(client.next_line(), std::nullopt);
  EXPECT_FALSE(client.stream_finished());
}

TEST_P(AccountProxyTest, BrokenRequestBodyAnswers413WithoutContactingTheService) {
  RawHttpClient client(server->port());
  // Declares 100 bytes but sends only "only part", then closes the sending side, so the body can
  // never be completed.
  client.send("PUT /api/x HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
              "\r\nx-velmora-desktop: " + ctx->session_token + "\r\nContent-Length: 100\r\n\r\nonly part");
  client.socket().shutdown(lb::tcp::socket::shutdown_send);
  expect_json_error(client.read_response(), 413, kBodyTooLargeText);
  // The refusal came before anything was sent to the service.
  EXPECT_TRUE(upstream->requests().empty());
}

TEST_P(AccountProxyTest, ServiceDroppingTheConnectionAnswers502) {
  upstream->route("/api/drop", [](const TestRequest&) {
    TestReply r;
    r.drop = true;
    return r;
  });
  // A service that closes without answering gives a 502 with kUnreachableText.
  expect_json_error(ask(http_request("GET", "/api/drop", host())), 502, kUnreachableText);
}

class ShortLimitTest : public AccountProxyTest {
  // A 3 s client limit, so the stalling tests end quickly.
  void customize() override { service_options.account_client_timeout = std::chrono::milliseconds(3000); }
};
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ShortLimitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(ShortLimitTest, ServiceStallingBeforeTheHeadAnswers502) {
  upstream->route("/api/stall", [](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  // No head arrives within the limit, so the answer is a 502.
  expect_json_error(ask(http_request("GET", "/api/stall", host())), 502, kUnreachableText);
}

TEST_P(ShortLimitTest, ServiceStallingMidBodyEndsTheLocalBodyEarly) {
  upstream->route("/api/slow", [](const TestRequest&) {
    TestReply r = TestReply::text(200, std::string(100, 'x') + "\n" + std::string(100, 'y'), "text/plain");
    // The service sends the first 101 bytes (the hundred x's and the newline) and then stalls, so
    // the local client gets one full line, and the body stops once the limit passes.
    r.stall_after = 101;
    return r;
  });
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/api/slow", host()));
  auto head = client.read_stream_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(client.next_line(), std::string(100, 'x'));
  EXPECT_EQ(client.next_line(), std::nullopt);
  EXPECT_FALSE(client.stream_finished());
}

// A service that cannot be reached at all, or an address the client refuses.
class UnreachableBaseTest : public server::LocalServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // The trust store is installed for every case. That way the untrusted case fails only because
    // of its own certificate authority.
    TestPki::shared().install_as_trust_store();
    if (GetParam() == "closed port") account_base = "http://127.0.0.1:1";
    if (GetParam() == "bad address") account_base = "https://bad host";
    if (GetParam() == "untrusted certificate") {
      untrusted = std::make_unique<HttpTestServer>(
          HttpTestServer::Options{.tls = true, .certificate = stranger.issue({"localhost"}, {"127.0.0.1"})});
      account_base = untrusted->base_url();
    }
    server::LocalServerTest::SetUp();
  }
  TestCa stranger{"Stranger CA"};
  std::unique_ptr<HttpTestServer> untrusted;
};
INSTANTIATE_TEST_SUITE_P(Ways, UnreachableBaseTest,
                         ::testing::Values("closed port", "bad address", "untrusted certificate"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Spaces become underscores because gtest parameter names may hold only
                           // letters, digits and underscores.
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

TEST_P(UnreachableBaseTest, Answers502) {
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/api/me", host()));
  expect_json_error(client.read_response(), 502, kUnreachableText);
  // The untrusted server recorded no request, so the handshake failed before any request was sent.
  if (untrusted) {
    EXPECT_TRUE(untrusted->requests().empty());
  }
}

// The large transfers run once, over TLS.
class LargeTransferTest : public AccountProxyTest {
  // 70 MiB up or 200 MB down through TLS may outlast the client's
  // whole-request limit on a loaded machine (or under the sanitizers); the
  // limit itself is not what these tests look at, so it is out of their way.
  void customize() override { service_options.account_client_timeout = std::chrono::minutes(10); }
};
// Runs once, over TLS only.
INSTANTIATE_TEST_SUITE_P(Tls, LargeTransferTest, ::testing::Values(true),
                         [](const auto&) { return std::string("tls"); });

TEST_P(LargeTransferTest, RequestBodyExactlyAtTheLimitIsForwardedOneOverIsRefused) {
  const std::string body(kProxyBodyLimit, 'b');
  RawHttpClient uploader(server->port());
  // The body is exactly kProxyBodyLimit bytes and must reach the service whole and unchanged.
  uploader.send(http_request("PUT", "/api/upload", host(), {{"Origin", origin()}, {"x-velmora-desktop", ctx->session_token}}, body));
  // The answer comes once the whole body went on through TLS: on a loaded
  // machine that takes a while.
  auto res = uploader.read_response(false, std::chrono::minutes(4));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  ASSERT_EQ(upstream->requests().size(), 1u);
  EXPECT_EQ(upstream->requests()[0].body.size(), kProxyBodyLimit);
  EXPECT_EQ(upstream->requests()[0].body, body);

  // One byte over, declared: refused before any of it is read.
  RawHttpClient client(server->port());
  client.send("PUT /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
              "\r\nx-velmora-desktop: " + ctx->session_token + "\r\nContent-Length: " + std::to_string(kProxyBodyLimit + 1) + "\r\n\r\n");
  expect_json_error(client.read_response(), 413, kBodyTooLargeText);

  // One byte over, chunked: refused once the body passes the limit.
  RawHttpClient chunked(server->port());
  const std::string piece(1 << 20, 'c');
  // Chunked framing with no declared length, so the limit can only be enforced while the body is
  // being read.
  std::string head = "PUT /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
                     "\r\nx-velmora-desktop: " + ctx->session_token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked.send(head);
  for (std::size_t sent = 0; sent < kProxyBodyLimit; sent += piece.size()) {
    // The last chunk is shorter when the limit is not a whole number of pieces.
    const std::size_t n = std::min(piece.size(), kProxyBodyLimit - sent);
    std::ostringstream size;
    // Chunk sizes are written in hex, as chunked framing requires.
    size << std::hex << n;
    // The proxy may close the connection once the limit is passed, so a failed send ends the loop,
    // and the failure is not an error.
    if (!chunked.try_send(size.str() + "\r\n" + piece.substr(0, n) + "\r\n")) break;
  }
  (void)chunked.try_send("1\r\nc\r\n0\r\n\r\n");
  expect_json_error(chunked.read_response(), 413, kBodyTooLargeText);
  // Still only the first upload reached the service.
  EXPECT_EQ(upstream->requests().size(), 1u);
}

TEST_P(LargeTransferTest, LargeAnswerStreamsThroughInBoundedMemory) {
  constexpr std::size_t kSize = 200u * 1000 * 1000;
  upstream->route("/api/download", [](const TestRequest&) {
    TestReply r = TestReply::text(200, "", "application/octet-stream");
    r.generated_size = kSize;
    return r;
  });
  // Resets the peak so that only this download counts toward the memory check.
  testing::reset_peak_rss();
  const std::size_t before = testing::peak_rss_bytes();

  RawHttpClient client(server->port());
  client.send(http_request("GET", "/api/download", host()));
  lb::http::response_parser<lb::http::buffer_body> parser;
  // Removes the parser's default body limit, which is far below 200 MB.
  parser.body_limit(boost::none);
  lb::beast::flat_buffer buffer;
  // Preset to timed_out, so that if run returns without the handler having run, the check below
  // fails.
  lb::error_code result = lb::asio::error::timed_out;
  lb::http::async_read_header(client.socket(), buffer, parser, [&](lb::error_code ec, std::size_t) { result = ec; });
  ASSERT_TRUE(client.run());
  ASSERT_FALSE(result);
  EXPECT_EQ(parser.get().result(), status::ok);
  std::vector<char> block(256 * 1024);
  std::size_t received = 0;
  bool in_order = true;
  while (!parser.is_done()) {
    // Each read fills this one reused block, so the client itself never holds the whole answer.
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    result = lb::asio::error::timed_out;
    lb::http::async_read_some(client.socket(), buffer, parser, [&](lb::error_code ec, std::size_t) { result = ec; });
    ASSERT_TRUE(client.run());
    // need_buffer only means the block is full, which is not a failure here.
    if (result == lb::http::error::need_buffer) result = {};
    ASSERT_FALSE(result) << result.message();
    // Bytes written this round are the block size minus the space left in it.
    const std::size_t n = block.size() - parser.get().body().size;
    // Checks every 4099th byte against generated_byte at its absolute offset. This confirms order
    // without comparing every byte.
    for (std::size_t i = 0; i < n && in_order; i += 4099) in_order = block[i] == generated_byte(received + i);
    received += n;
  }
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(in_order);
  const std::size_t peak = testing::peak_rss_bytes();
#ifndef __SANITIZE_ADDRESS__  // ASan's quarantine keeps up to 256 MB of freed blocks resident
  // Holding the answer would add at least its 200 MB.
  EXPECT_LT(peak - std::min(peak, before), 64u << 20) << "peak " << peak << " bytes, before " << before << " bytes";
#endif
}


// Another local process, without the token, sends requests through the
// proxy to an account service that never answers. The service's time limit
// is far past the test: what ends each wait is its client.
class NeverAnsweringServiceTest : public AccountProxyTest {
 protected:
  // A 10 minute limit, far past the test, so that only the client's closing can end a wait.
  void customize() override { service_options.account_client_timeout = std::chrono::minutes(10); }

  // The flooding process's connections, each sent one request, held
  // without reading until dropped.
  class Senders {
   public:
    // Opens count connections and writes the request on each. It then switches each one to
    // non-blocking so that answered() can peek. A socket that fails any step is not kept, so
    // opened() can be below count.
    Senders(std::uint16_t port, std::size_t count, const std::string& request) {
      for (std::size_t i = 0; i < count; ++i) {
        lb::tcp::socket s(io_);
        lb::error_code ec;
        s.connect(lb::tcp::endpoint(lb::asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (!ec) lb::asio::write(s, lb::asio::buffer(request), ec);
        if (!ec) s.non_blocking(true, ec);
        if (!ec) sockets_.push_back(std::move(s));
      }
    }
    std::size_t opened() const { return sockets_.size(); }
    // How many got an answer or were closed by the server (looked at without reading).
    std::size_t answered() {
      std::size_t n = 0;
      for (auto& s : sockets_) {
        char byte = 0;
        lb::error_code ec;
        const std::size_t got = s.receive(lb::asio::buffer(&byte, 1), lb::asio::socket_base::message_peek, ec);
        n += got > 0 || (ec && ec != lb::asio::error::would_block && ec != lb::asio::error::try_again) ? 1 : 0;
      }
      return n;
    }

   private:
    lb::asio::io_context io_;
    std::vector<lb::tcp::socket> sockets_;
  };

  // True only for a 200 whose body is exactly "true".
  bool save(RawHttpClient& client, const std::string& step) {
    client.send(http_request("POST", "/__nevri/rpc/saveUserData", host(), {{"x-velmora-desktop", ctx->session_token}},
                             R"([{"velq-step":")" + step + R"("}])"));
    auto res = client.read_response();
    return res && res->result() == status::ok && res->body() == "true";
  }
};
INSTANTIATE_TEST_SUITE_P(Plain, NeverAnsweringServiceTest, ::testing::Values(false),
                         [](const auto&) { return std::string("plain"); });

// Past the proxy's own cap, a request is answered at once as if the service
// could not be reached; those within it wait.
TEST_P(NeverAnsweringServiceTest, RequestsPastTheProxysCapAreAnsweredAtOnce) {
  // Counts the requests that actually reached the service handler.
  std::atomic<int> seen{0};
  upstream->route("/api/never", [&](const TestRequest&) {
    ++seen;
    TestReply r;
    r.no_answer = true;
    return r;
  });
  // The server must have more places than the requests sent, so that any early answers come from
  // the proxy's cap and not from the connection limit.
  ASSERT_GT(server->max_connections(), kProxyInFlightLimit + 16) << "the places themselves would refuse";
  // Sends 16 more requests than the cap; exactly those 16 should be answered at once.
  Senders senders(server->port(), kProxyInFlightLimit + 16, http_request("GET", "/api/never", host()));
  ASSERT_EQ(senders.opened(), kProxyInFlightLimit + 16);
  EXPECT_TRUE(eventually([&] { return senders.answered() == 16; })) << senders.answered() << " answered";
  EXPECT_TRUE(upstream->wait_for_requests(kProxyInFlightLimit));
  RawHttpClient over(server->port());
  over.send(http_request("GET", "/api/never", host()));
  // A further request past the cap is also answered at once with a 502.
  expect_json_error(over.read_response(), 502, kUnreachableText);
  // The service saw exactly the cap's number of requests, never more.
  EXPECT_EQ(seen.load(), static_cast<int>(kProxyInFlightLimit));
}

// More of them than the server has places: the web client is still served
// on new connections, and once the sender closes its connections their
// places come back long before the service's time limit.
TEST_P(NeverAnsweringServiceTest, WaitsOnTheServiceAreTheClientsAndEndWithThem) {
  upstream->route("/api/never", [](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  server::LocalServerOptions options;
  // A one hour keep-alive, so the server does not close the kept connection during the test.
  options.keep_alive_interval = std::chrono::hours(1);
  // 48 places, fewer than the 60 senders below.
  options.max_connections = 48;
  // Restarts the local server with these options.
  start(options);
  RawHttpClient kept(server->port());
  ASSERT_TRUE(save(kept, "before"));
  // The open count with only the kept connection, which is the value the last check must return
  // to.
  const std::size_t before = server->open_connections();
  {
    Senders senders(server->port(), 60, http_request("GET", "/api/never", host()));
    ASSERT_EQ(senders.opened(), 60u);
    // The server has taken them: the service sees the requests of as many as it could keep.
    ASSERT_TRUE(upstream->wait_for_requests(40));

    // Each save uses a new connection while the senders still hold their requests.
    std::size_t served = 0;
    for (int i = 0; i < 3; ++i) {
      RawHttpClient fresh(server->port());
      served += save(fresh, "during-" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_EQ(served, 3u) << "saves refused while requests wait on the service";
    EXPECT_TRUE(save(kept, "kept"));
    RawHttpClient page(server->port());
    page.send(http_request("GET", "/", host()));
    auto res = page.read_response();
    ASSERT_TRUE(res) << "the web client's page was not served";
    EXPECT_EQ(res->result(), status::ok);
    // A new event stream must also open while the senders wait.
    auto stream = open_stream();
    EXPECT_TRUE(stream) << "a new event stream was not opened";
  }
  // The senders are gone, and so are the probes: only the kept-alive
  // connection is left.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == before; }))
      << server->open_connections() << " connections still open, " << before << " before";
}

}  // namespace
}  // namespace velmora::account
