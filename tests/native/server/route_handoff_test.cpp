// Routes answered outside the server: what a handler sees of the request,
// the body it reads within its own limit, and its answer, whole or streamed.
#include <gtest/gtest.h>

#include <mutex>

#include "support/eventually.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

// A streamed body that gives its pieces, then ends (or fails).
class PieceSource final : public BodySource {
 public:
  PieceSource(std::vector<std::string> pieces, bool fail_at_end) : pieces_(std::move(pieces)), fail_(fail_at_end) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    if (fail_) co_return std::unexpected(std::string("source failed"));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool fail_;
};

// A streamed body that had wholly arrived before the answer began.
class WholeSource final : public BodySource {
 public:
  explicit WholeSource(std::string whole) : whole_(std::move(whole)) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    co_return std::nullopt;
  }
  std::optional<std::string> take_whole() override { return std::exchange(whole_, std::nullopt); }

 private:
  std::optional<std::string> whole_;
};

// What the handler saw of the last request.
struct Seen {
  std::string method, target, path, query, header, body;
  std::optional<std::uint64_t> declared;
  std::optional<BodyError> error;
};

class RouteHandoffTest : public LocalServerTest {
 protected:
  static constexpr std::size_t kLimit = 16;

  static constexpr std::size_t kHoldLimit = 4 << 20;

  void SetUp() override {
    LocalServerTest::SetUp();
    start_with_routes(LocalServerOptions{});
  }

  void start_with_routes(const LocalServerOptions& options) {
    start(options, [this](Site& site) {
      // Ahead of the app's own routes, so these paths reach the test's handlers.
      std::vector<Route> routes = {
          {.path = "/api/echo", .match = PathMatch::subtree, .handler = [this](Request& r) { return echo(r); }},
          {.path = "/api/stream", .handler = [](Request& r) { return stream(r); }},
          {.path = "/api/get-only", .methods = {"GET"}, .handler = [](Request& r) { return stream(r); }},
          {.path = "/api/large", .handler = [](Request& r) { return large(r); }},
          {.path = "/api/hold", .handler = [](Request& r) { return hold(r); }},
      };
      routes.insert(routes.end(), site.routes.begin(), site.routes.end());
      site.routes = std::move(routes);
    });
  }

  asio::awaitable<Answer> echo(Request& request) {
    Seen seen;
    seen.method = request.method;
    seen.target = request.target;
    seen.path = request.path();
    seen.query = request.query();
    seen.header = std::string(request.header("x-probe").value_or("(none)"));
    seen.declared = request.body->declared_length();
    auto reading = read_whole_body(*request.body, kLimit);
    auto body = co_await std::move(reading);
    if (body) seen.body = *body;
    else seen.error = body.error();
    {
      std::lock_guard lk(mutex);
      last = seen;
    }
    if (!body) co_return json_error_answer(413, "Request too large");
    Answer answer;
    answer.headers = {{"Content-Type", "text/plain"}, {"X-Echo", "yes"}};
    answer.body = "got " + *body;
    co_return answer;
  }

  // Takes a body of up to kHoldLimit whole, as an upload does.
  static asio::awaitable<Answer> hold(Request& request) {
    auto reading = read_whole_body(*request.body, kHoldLimit);
    auto body = co_await std::move(reading);
    if (!body) co_return json_error_answer(413, "Request too large");
    Answer answer;
    answer.body = "held " + std::to_string(body->size());
    co_return answer;
  }

  static asio::awaitable<Answer> stream(Request& request) {
    Answer answer;
    const auto query = request.query();
    answer.stream = std::make_shared<PieceSource>(std::vector<std::string>{"one ", "", "two"}, query == "fail");
    if (query == "length") answer.headers = {{"Content-Length", "7"}};
    co_return answer;
  }

  // A whole answer far larger than a socket takes at once: plain, or with
  // "?chunked" as a stream that had all arrived.
  static std::string large_body() {
    std::string body(4 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    return body;
  }
  static asio::awaitable<Answer> large(Request& request) {
    Answer answer;
    answer.headers = {{"Content-Type", "application/octet-stream"}};
    if (request.query() == "chunked") answer.stream = std::make_shared<WholeSource>(large_body());
    else answer.body = large_body();
    co_return answer;
  }

  Seen seen() {
    std::lock_guard lk(mutex);
    return last;
  }

  std::mutex mutex;
  Seen last;
};

TEST_F(RouteHandoffTest, HandlerSeesTheRequestAndItsBody) {
  RawHttpClient client(server->port());
  client.send(http_request("POST", "/api/echo/x?a=1", host(), {{"X-Probe", "p"}}, "hello"));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  EXPECT_EQ(res->body(), "got hello");
  EXPECT_EQ(res->at("X-Echo"), "yes");
  EXPECT_EQ(res->at(lb::http::field::content_length), "9");
  const Seen s = seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/echo/x?a=1");
  EXPECT_EQ(s.path, "/api/echo/x");
  EXPECT_EQ(s.query, "a=1");
  EXPECT_EQ(s.header, "p");
  EXPECT_EQ(s.declared, 5u);
  // The body was read whole: the connection serves the next request.
  client.send(http_request("GET", "/api/echo", host()));
  auto next = client.read_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body(), "got ");
}

TEST_F(RouteHandoffTest, ChunkedBodyAndExpectContinue) {
  RawHttpClient client(server->port());
  client.send("POST /api/echo HTTP/1.1\r\nHost: " + host() +
              "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.read_response();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->result(), status::continue_);
  client.send("3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body(), "got abcdefg");
  EXPECT_EQ(seen().declared, std::nullopt);
}

TEST_F(RouteHandoffTest, BodyOverTheHandlersLimit) {
  struct Case {
    std::string name, request;
  };
  const std::string big(kLimit + 1, 'x');
  const std::vector<Case> cases = {
      {"declared length", http_request("POST", "/api/echo", host(), {}, big)},
      {"chunked", "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      "11\r\n" + big + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(server->port());
    client.send(c.request);
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::payload_too_large);
    EXPECT_EQ(res->body(), R"({"error":"Request too large"})");
    EXPECT_EQ(seen().error, BodyError::too_large);
    // What was left unread is never taken as a request: the server closes.
    EXPECT_TRUE(client.closed_by_server());
  }
  // A body exactly at the limit is read.
  RawHttpClient client(server->port());
  client.send(http_request("POST", "/api/echo", host(), {}, std::string(kLimit, 'y')));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
}

// Bodies being read share a bounded memory: uploads paced on many
// connections cannot hold more than it; past it a body is refused in its
// route's own way. The web client's own connections are never refused, and
// what a body held is given back when its request ends.
TEST_F(RouteHandoffTest, BodiesBeingReadShareABoundedMemory) {
  constexpr std::uint64_t kBudget = 1 << 20;
  LocalServerOptions options;
  options.body_memory_limit = kBudget;
  // The uploads below stop half-way and stay so until the test ends them.
  options.body_min_rate = 0;
  options.body_stall_timeout = std::chrono::minutes(2);
  start_with_routes(options);

  const std::string head = "POST /api/hold HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Length: " + std::to_string(kHoldLimit) + "\r\n\r\n";
  const std::string part(300 * 1024, 'x');
  // Eight of them hold more than the budget, each far below its route's limit.
  std::vector<std::unique_ptr<RawHttpClient>> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.push_back(std::make_unique<RawHttpClient>(server->port()));
    ASSERT_TRUE(uploads.back()->try_send(head + part));
  }
  auto refused = [&] {
    std::size_t n = 0;
    for (auto& u : uploads) n += u->socket().available() > 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refused() > 0; })) << server->body_bytes_held() << " bytes held";
  EXPECT_LE(server->body_bytes_held(), kBudget);
  EXPECT_GT(server->body_bytes_held(), 0u);
  for (auto& u : uploads) {
    if (u->socket().available() == 0) continue;
    auto res = u->read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::payload_too_large);
    EXPECT_EQ(res->body(), R"({"error":"Request too large"})");
  }

  // The web client's own connection is not refused meanwhile.
  std::string args = "[]";
  args.resize(2 * kBudget, ' ');
  RawHttpClient own(server->port());
  own.send(http_request("POST", "/__nevri/rpc/getLiveTools", host(), token_header(), args));
  auto answered = own.read_response();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->result(), status::ok);

  uploads.clear();
  ASSERT_TRUE(eventually([&] { return server->body_bytes_held() == 0; })) << server->body_bytes_held();
  // A body that fits the budget, once the others gave theirs back.
  RawHttpClient after(server->port());
  after.send(http_request("POST", "/api/hold", host(), {}, std::string(900 * 1024, 'y')));
  auto res = after.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  EXPECT_EQ(res->body(), "held " + std::to_string(900 * 1024));
}

TEST_F(RouteHandoffTest, StreamedAnswers) {
  {
    RawHttpClient client(server->port());
    client.send(http_request("GET", "/api/stream", host()));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->chunked());
    EXPECT_EQ(res->body(), "one two");
    client.send(http_request("GET", "/api/stream?length", host()));
    auto sized = client.read_response();
    ASSERT_TRUE(sized.has_value());
    EXPECT_FALSE(sized->chunked());
    EXPECT_EQ(sized->at(lb::http::field::content_length), "7");
    EXPECT_EQ(sized->body(), "one two");
  }
  // A source that fails cuts the answer: the client never sees it complete.
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/api/stream?fail", host()));
  EXPECT_FALSE(client.read_response().has_value());
}

// An answer the socket cannot take at once is written whole all the same,
// and the connection serves the next request after it.
TEST_F(RouteHandoffTest, LargeAnswersAreWrittenWhole) {
  const std::string expected = large_body();
  RawHttpClient client(server->port(), 4096);
  for (const char* target : {"/api/large", "/api/large?chunked", "/api/large"}) {
    SCOPED_TRACE(target);
    client.send(http_request("GET", target, host()));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::ok);
    EXPECT_EQ(res->chunked(), std::string_view(target).ends_with("chunked"));
    EXPECT_TRUE(res->body() == expected) << "body of " << res->body().size() << " bytes";
  }
}

TEST_F(RouteHandoffTest, MatchingAndMethods) {
  struct Case {
    std::string method, target;
    status code;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/echo", status::ok},             // the path itself
      {"GET", "/api/echo/", status::ok},            // under it
      // A longer name is another route, and exact routes take no subpaths:
      // both fall to the app's account proxy, whose service is not listening.
      {"GET", "/api/echoes", status::bad_gateway},
      {"GET", "/api/stream/x", status::bad_gateway},
      {"GET", "/api/get-only", status::ok},
      {"HEAD", "/api/get-only", status::method_not_allowed},
      {"POST", "/api/get-only", status::method_not_allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawHttpClient client(server->port());
    client.send(http_request(c.method, c.target, host()));
    auto res = client.read_response(c.method == "HEAD");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
  }
}

TEST_F(RouteHandoffTest, HostCheckComesFirst) {
  RawHttpClient client(server->port());
  client.send(http_request("POST", "/api/echo", "localhost:1", {}, "hello"));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::forbidden);
  EXPECT_EQ(seen().method, "");  // the handler never ran
}

}  // namespace
}  // namespace velmora::server
