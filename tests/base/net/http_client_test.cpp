/*
 * Drives HttpClient against an in-process HttpTestServer, both plain and TLS. Requests go through
 * fetch, which returns the whole answer or an HttpError, and through open, whose stream hands out
 * the body piece by piece. The fixture installs the shared test PKI as the trust store once per
 * suite and runs each request to completion with Runtime::block_on. Cases cover certificate
 * checks, host overrides, deadlines, exact body limits, optional decoding, redirects left to the
 * caller, request validation, the idle pool, strands, cancellation and a client outliving its
 * runtime. The server's counts of requests and connections show what actually reached the wire.
 */
#include "base/net/http_client.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/net/compress_util.hpp"
#include <fstream>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "support/http_test_server.hpp"
#include "support/time_scale.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestPki;
using testing::TestReply;
using testing::TestRequest;
using Result = std::expected<HttpResponse, HttpError>;

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before any test of this suite, so every client built here trusts the shared test CA.
  static void SetUpTestSuite() { TestPki::shared().install_as_trust_store(); }

  // Options are taken by value so cases can pass designated initializers; a failed create is
  // recorded as a test failure.
  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(rt.executor(), std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // Captures by reference because block_on returns only after the coroutine ends; the request is
  // copied so the caller's value can be reused.
  Result fetch(const std::shared_ptr<HttpClient>& c, HttpRequest request) {
    auto body = [&]() -> asio::awaitable<Result> {
      HttpRequest r = request;
      auto result = co_await c->fetch(std::move(r));
      co_return result;
    };
    return rt.block_on(body());
  }

  Runtime rt{2};
};

TEST_F(HttpClientTest, TlsIsVerified) {
  testing::TestCa stranger("Untrusted CA");
  struct Case {
    std::string name;
    std::optional<testing::TestCertificate> cert;  // default: the trusted shared one
    std::string host;                                // the name the client asks for
    bool ok;
  };
  const Case cases[] = {
      {"trusted name", std::nullopt, "localhost", true},
      {"trusted ip", std::nullopt, "127.0.0.1", true},
      {"trusted wildcard via pinned address", std::nullopt, "api.velmora.test", true},
      {"wrong host name", TestPki::shared().ca().issue({"elsewhere.test"}), "localhost", false},
      {"wildcard does not cover deeper names", std::nullopt, "a.b.velmora.test", false},
      {"untrusted ca", stranger.issue({"localhost"}, {"127.0.0.1"}), "localhost", false},
  };
  for (const auto& c : cases) {
    HttpTestServer server({.tls = true, .certificate = c.cert});
    server.route("/", [](const TestRequest&) { return TestReply::json(200, "secure"); });
    HttpClientOptions options;
    options.host_overrides = {{"api.velmora.test", {"127.0.0.1"}}, {"a.b.velmora.test", {"127.0.0.1"}}};
    auto http = client(options);
    auto r = fetch(http, {.url = server.url("/", c.host)});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->body, "secure") << c.name;
      EXPECT_EQ(r->header("content-type"), "application/json") << c.name;
      ASSERT_EQ(server.requests().size(), 1u) << c.name;
      // SNI carries names, never IP addresses.
      const bool is_ip = c.host == "127.0.0.1";
      // When the host is an IP address the server records an empty name, since none was sent.
      EXPECT_EQ(server.requests()[0].server_name, is_ip ? "" : c.host) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Name mismatch, an uncovered wildcard and an unknown issuer all surface as the same
      // tls_failed code.
      EXPECT_EQ(r.error().code, HttpErrc::tls_failed) << c.name << ": " << r.error().message;
      EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing may be sent over a refused handshake";
    }
  }
}

// The same server is refused by a default client and accepted once ca_file names the other CA's
// PEM.
TEST_F(HttpClientTest, ExplicitCaFileIsTrustedToo) {
  testing::TestCa other("Other CA");
  testing::TempDir dir;
  const auto ca_path = dir / "other.pem";
  {
    // The temporary stream is closed at the end of this block, so the file is complete before any
    // client reads it.
    std::ofstream(ca_path) << other.ca_pem();
  }
  HttpTestServer server({.tls = true, .certificate = other.issue({"localhost"})});
  server.route("/", [](const TestRequest&) { return TestReply::text(200, "ok"); });
  EXPECT_EQ(fetch(client(), {.url = server.url("/", "localhost")}).error().code, HttpErrc::tls_failed);
  auto r = fetch(client({.ca_file = ca_path.string()}), {.url = server.url("/", "localhost")});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpClientTest, AnOverrideMayPinThePortToo) {
  HttpTestServer server({.tls = true});
  server.route("/", [](const TestRequest&) { return TestReply::text(200, "pinned"); });
  // The override entry carries host:port, so the URL's default port is never dialed, yet the Host
  // header keeps the URL's name.
  const std::string port = std::to_string(server.port());
  // The URL names no port: only the override leads to the test server.
  auto r = fetch(client({.host_overrides = {{"api.velmora.test", {"127.0.0.1:" + port}}}}),
                 {.url = "https://api.velmora.test/"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(server.requests().at(0).header("host"), "api.velmora.test");
  // Each malformed override fails as resolve_failed without connecting: an empty port, port 0, a
  // port above 65535, a non-numeric port, a name where an address belongs, and two colons.
  for (const std::string bad : {"127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "[::1]:x", "host:1", "1.2.3.4:5:6"}) {
    auto refused = fetch(client({.host_overrides = {{"api.velmora.test", {bad}}}}), {.url = "https://api.velmora.test/"});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code, HttpErrc::resolve_failed) << bad;
  }
}

// Three stalls made by the server, each over plain and TLS with a 300ms total timeout: a stall
// after the head fails as body_failed, no head at all fails as timeout, and both set timed_out.
TEST_F(HttpClientTest, DeadlinesCoverHeadAndBody) {
  struct Case {
    std::string name;
    TestReply reply;
    HttpErrc code;
  };
  TestReply stalls_mid_body = TestReply::text(200, std::string(1000, 'x'));
  stalls_mid_body.stall_after = 100;
  TestReply stalls_mid_chunk;
  stalls_mid_chunk.framing = TestReply::Framing::chunked;
  stalls_mid_chunk.chunks = {"first", "second", "third"};
  stalls_mid_chunk.stall_after = 7;
  TestReply never_answers;
  never_answers.no_answer = true;
  // The case names place the first two stalls inside the body and the last before any head.
  const Case cases[] = {
      {"mid body", stalls_mid_body, HttpErrc::body_failed},
      {"mid chunk", stalls_mid_chunk, HttpErrc::body_failed},
      {"before head", never_answers, HttpErrc::timeout},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      HttpTestServer server({.tls = tls});
      server.route("/slow", [reply = c.reply](const TestRequest&) { return reply; });
      auto http = client({.total_timeout = 300ms});
      auto r = fetch(http, {.url = server.url("/slow")});
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name << " tls=" << tls << ": " << r.error().message;
      EXPECT_TRUE(r.error().timed_out) << c.name;
    }
  }
}

// The listener accepts once and keeps the socket open without replying, so the client's TLS
// handshake can only end by connect_timeout: 200ms, far inside the hour-long total.
TEST_F(HttpClientTest, ConnectDeadlineBoundsTheHandshake) {
  // A listener that accepts and then says nothing: the TLS handshake stalls.
  asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Filled from the accept handler on a runtime thread and cleared on the test thread, so both go
  // through held_mu.
  std::vector<asio::ip::tcp::socket> held;
  std::mutex held_mu;
  listener.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    std::lock_guard lk(held_mu);
    if (!ec) held.push_back(std::move(s));
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  auto http = client({.total_timeout = std::chrono::hours(1), .connect_timeout = 200ms});
  auto r = fetch(http, {.url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::timeout) << r.error().message;
  EXPECT_TRUE(r.error().timed_out);
  // Closing the listener cancels the accept if it never completed; clearing held closes the
  // accepted socket.
  listener.close();
  std::lock_guard lk(held_mu);
  held.clear();
}

TEST_F(HttpClientTest, PerRequestTimeoutReplacesTheDefault) {
  HttpTestServer server;
  TestReply stall = TestReply::text(200, "abcdef");
  stall.stall_after = 3;
  server.route("/", [stall](const TestRequest&) { return stall; });
  auto http = client({.total_timeout = std::chrono::hours(1)});
  // Long enough for the handshake and the head on a busy machine under wine;
  // the stalled body then meets it.
  auto r = fetch(http, {.url = server.url("/"), .timeout = 2s});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::body_failed) << r.error().message;
}

// One case per framing (declared length, chunked, read until close), each at the limit and one
// byte over: 100 000 bytes pass and 100 001 fail with body_too_large.
TEST_F(HttpClientTest, BodyLimitIsExactAndCheckedPerChunk) {
  struct Case {
    TestReply::Framing framing;
    std::size_t size;
    bool ok;
  };
  const std::size_t limit = 100'000;
  const Case cases[] = {
      {TestReply::Framing::length, limit, true},       {TestReply::Framing::length, limit + 1, false},
      {TestReply::Framing::chunked, limit, true},      {TestReply::Framing::chunked, limit + 1, false},
      {TestReply::Framing::until_close, limit, true},  {TestReply::Framing::until_close, limit + 1, false},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    TestReply reply;
    reply.framing = c.framing;
    reply.generated_size = c.size;
    server.route("/", [reply](const TestRequest&) { return reply; });
    auto r = fetch(client(), {.url = server.url("/"), .body_limit = limit});
    const std::string label = "framing " + std::to_string(static_cast<int>(c.framing)) + " size " + std::to_string(c.size);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
      ASSERT_EQ(r->body.size(), c.size) << label;
      // Bodies come from generated_byte(i), so sampling every 997th byte checks content without
      // comparing every byte.
      for (std::size_t i = 0; i < c.size; i += 997) ASSERT_EQ(r->body[i], testing::generated_byte(i)) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().code, HttpErrc::body_too_large) << label;
    }
  }
}

// With no body_limit on the request, default_body_limit applies: 2049 chunked bytes exceed 2048 by
// one.
TEST_F(HttpClientTest, DefaultLimitAppliesWhenTheRequestSetsNone) {
  HttpTestServer server;
  TestReply reply;
  reply.framing = TestReply::Framing::chunked;
  reply.generated_size = 2049;
  server.route("/", [reply](const TestRequest&) { return reply; });
  auto r = fetch(client({.default_body_limit = 2048}), {.url = server.url("/")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::body_too_large);
}

// The client follows no redirect. The 302 comes back with its body and headers, and the server
// sees one request. redirect_target resolves the relative Location against the starting URL.
TEST_F(HttpClientTest, RedirectIsHandedBackUnchanged) {
  HttpTestServer server;
  TestReply moved = TestReply::redirect(302, "/login?next=%2F");
  moved.body = "see other";
  moved.headers.push_back({"Set-Cookie", "sid=1; Secure"});
  moved.headers.push_back({"Set-Cookie", "theme=dark"});
  server.route("/start", [moved](const TestRequest&) { return moved; });
  server.route("/login", [](const TestRequest&) { return TestReply::text(200, "login page"); });
  const std::string start = server.url("/start");
  auto r = fetch(client(), {.url = start});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/login?next=%2F");
  // Header lookup ignores case; for a repeated field, header gives the first value and
  // header_values gives all of them in order.
  EXPECT_EQ(r->header("SET-COOKIE"), "sid=1; Secure");
  EXPECT_EQ(r->header_values("set-cookie"), (std::vector<std::string_view>{"sid=1; Secure", "theme=dark"}));
  EXPECT_EQ(r->body, "see other");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(redirect_target(*r, start), server.url("/login?next=%2F"));
}

// Opens `url` and hands every piece of its body to `on_piece(piece, stream)`
// until the body ends; the status, and the error that ended it early.
struct StreamRead {
  // Stays 0 when open fails before any head.
  int status = 0;
  // Set when open or a later next_chunk fails; empty when the body ended normally.
  std::optional<HttpError> error;
};
// on_piece receives the piece by non-const reference, so it may move the storage out, and it
// receives the stream too, so it can hand storage back.
template <class OnPiece>
asio::awaitable<StreamRead> read_stream(HttpClient& http, std::string url, OnPiece on_piece) {
  StreamRead read;
  HttpRequest request{.url = std::move(url)};
  auto opening = http.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    read.error = opened.error();
    co_return read;
  }
  read.status = opened->status();
  for (;;) {
    // Each result is an error, an empty optional marking the end of the body, or a piece.
    auto next = opened->next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      read.error = chunk.error();
      co_return read;
    }
    if (!*chunk) co_return read;
    on_piece(**chunk, *opened);
  }
}

// 24 MiB streamed under a client whose default_body_limit is 1024, showing that limit binds fetch,
// not open. Pieces may be at most 256 KiB, so there must be at least 96 of them: the check is
// greater than 95.
TEST_F(HttpClientTest, StreamsALargeBodyChunkByChunk) {
  HttpTestServer server;
  const std::size_t size = 24 * 1024 * 1024;
  TestReply reply;
  reply.framing = TestReply::Framing::chunked;
  reply.generated_size = size;
  server.route("/big", [reply](const TestRequest&) { return reply; });
  auto http = client({.default_body_limit = 1024});  // streaming is not held to the fetch limit
  struct Seen {
    std::size_t total = 0;
    std::size_t largest = 0;
    std::size_t chunks = 0;
    bool content_ok = true;
  } seen;
  const StreamRead read = rt.block_on(read_stream(*http, server.url("/big"), [&](std::string& piece, HttpBodyStream&) {
    // Samples every 4093rd byte at its offset from the start of the whole body, not of the piece.
    for (std::size_t i = 0; i < piece.size(); i += 4093) {
      if (piece[i] != testing::generated_byte(seen.total + i)) seen.content_ok = false;
    }
    seen.total += piece.size();
    seen.largest = std::max(seen.largest, piece.size());
    ++seen.chunks;
  }));
  ASSERT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(seen.total, size);
  EXPECT_TRUE(seen.content_ok);
  EXPECT_LE(seen.largest, 256u * 1024u);
  EXPECT_GT(seen.chunks, size / (256 * 1024) - 1);
}

// The route sends precompressed text with a Content-Encoding header, and deflate-raw goes out as
// deflate. Each server gets three fetches: decoding with the exact limit, decoding with one byte
// less, and no decoding.
TEST_F(HttpClientTest, DecodesOnlyWhenAskedAndHoldsDecodedBytesToTheLimit) {
  std::string plain;
  for (int i = 0; plain.size() < 200'000; ++i) plain += "line " + std::to_string(i) + "\n";
  for (std::string_view how : {"gzip", "deflate", "deflate-raw", "br"}) {
    const std::string header = how == "deflate-raw" ? "deflate" : std::string(how);
    HttpTestServer server;
    const std::string packed = testing::compress_as(how, plain);
    server.route("/", [&](const TestRequest&) {
      TestReply r = TestReply::text(200, packed);
      r.headers.push_back({"Content-Encoding", header});
      return r;
    });
    auto http = client();
    // body_limit is checked against decoded size, so plain.size() passes even though the packed
    // body is far smaller.
    auto decoded = fetch(http, {.url = server.url("/"), .body_limit = plain.size(), .decode_body = true});
    ASSERT_TRUE(decoded.has_value()) << how << ": " << decoded.error().message;
    EXPECT_EQ(decoded->body, plain) << how;
    auto over = fetch(http, {.url = server.url("/"), .body_limit = plain.size() - 1, .decode_body = true});
    ASSERT_FALSE(over.has_value()) << how;
    EXPECT_EQ(over.error().code, HttpErrc::body_too_large) << how;
    auto raw = fetch(http, {.url = server.url("/")});
    ASSERT_TRUE(raw.has_value()) << how;
    EXPECT_EQ(raw->body, packed) << how << ": undecoded when not asked";
    // Accept-Encoding is sent only on requests that ask for decoding; the first request shows its
    // value, the third shows it absent.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("accept-encoding"), "gzip, deflate, br");
    EXPECT_FALSE(seen[2].header("accept-encoding")) << "no Accept-Encoding unless asked";
  }
}

TEST_F(HttpClientTest, GzipBombIsRefused) {
  HttpTestServer server;
  // 32 MiB of zeros gzipped, against a 1 MiB decoded limit.
  const std::string bomb = testing::gzip_compress(std::string(32 * 1024 * 1024, '\0'));
  server.route("/", [&](const TestRequest&) {
    TestReply r = TestReply::text(200, bomb);
    r.headers.push_back({"Content-Encoding", "gzip"});
    return r;
  });
  auto r = fetch(client(), {.url = server.url("/"), .body_limit = 1024 * 1024, .decode_body = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::body_too_large);
}

TEST_F(HttpClientTest, CorruptOrUnknownEncodingFailsToDecode) {
  // A gzip label on plain text and an unknown label both fail as decode_failed, so an unknown
  // encoding is reported the same way as a corrupt one.
  for (std::string_view encoding : {"gzip", "compress"}) {
    HttpTestServer server;
    server.route("/", [&](const TestRequest&) {
      TestReply r = TestReply::text(200, "not compressed at all");
      r.headers.push_back({"Content-Encoding", std::string(encoding)});
      return r;
    });
    auto r = fetch(client(), {.url = server.url("/"), .decode_body = true});
    ASSERT_FALSE(r.has_value()) << encoding;
    EXPECT_EQ(r.error().code, HttpErrc::decode_failed) << encoding;
  }
}

// Storage handed back is read into: a consumer that holds pieces for a
// while (the updater's file lane) hands them back and keeps reusing them.
TEST_F(HttpClientTest, LaterPiecesAreReadIntoHandedBackStorage) {
  HttpTestServer server;
  const std::size_t size = 8 * 1024 * 1024;
  // 1 MiB, more than any block the client takes by itself, so a piece with at least this capacity
  // at a handed-back address came from a spare.
  constexpr std::size_t kSpare = 1024 * 1024;
  for (const auto framing : {TestReply::Framing::length, TestReply::Framing::chunked}) {
    TestReply reply;
    reply.framing = framing;
    reply.generated_size = size;
    server.route("/big", [reply](const TestRequest&) { return reply; });
    auto http = client({});
    struct Seen {
      std::size_t total = 0;
      std::size_t chunks = 0;
      std::size_t reused = 0;
      bool content_ok = true;
    } seen;
    // The data() addresses of every spare handed back so far.
    std::set<const char*> handed_back;
    const StreamRead read =
        rt.block_on(read_stream(*http, server.url("/big"), [&](std::string& taken, HttpBodyStream& stream) {
          // Moved out, so this piece is freed when the callback ends instead of staying with the
          // stream.
          std::string piece = std::move(taken);
          for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] != testing::generated_byte(seen.total + i)) seen.content_ok = false;
          }
          // Larger than any block the client takes itself: memory it freed
          // and took anew could sit at a handed-back address, never with this room.
          if (handed_back.contains(piece.data()) && piece.capacity() >= kSpare) ++seen.reused;
          seen.total += piece.size();
          ++seen.chunks;
          std::string spare;
          spare.reserve(kSpare);
          handed_back.insert(spare.data());
          // Each piece is answered with one fresh, empty 1 MiB buffer for a later piece to be read
          // into.
          stream.reuse_storage(std::move(spare));
        }));
    ASSERT_FALSE(read.error) << read.error->message;
    EXPECT_EQ(seen.total, size);
    EXPECT_TRUE(seen.content_ok);
    // Small pieces are copied out of the block (how many depends on the
    // machine's load); the others leave in handed-back storage.
    EXPECT_GE(seen.reused, 1u) << seen.reused << " of " << seen.chunks;
  }
}

TEST_F(HttpClientTest, SendsAnyMethodHeadersAndBody) {
  HttpTestServer server;
  // The fallback echoes method and target, so each case shows that the method, including
  // nonstandard ones, and the query with its escapes arrive unchanged.
  server.fallback([](const TestRequest& req) { return TestReply::text(201, req.method + " " + req.target); });
  auto http = client({.user_agent = "VelmoraTest/1"});
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"PUT", ""}, {"PURGE", "x"}, {"PROPFIND", "<q/>"}};
  for (const auto& c : cases) {
    auto r = fetch(http, {.method = c.method,
                          .url = server.url("/api/x?y=%2F&z=a+b"),
                          .headers = {{"Content-Type", "application/json"}, {"X-Trace", "two  spaces"}},
                          .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.method + " /api/x?y=%2F&z=a+b");
  }
  const auto seen = server.requests();
  // requests() keeps arrival order, so entries line up with cases by index.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body);
    EXPECT_EQ(seen[i].header("user-agent"), "VelmoraTest/1");
    // Header values are sent as given, doubled spaces included.
    EXPECT_EQ(seen[i].header("x-trace"), "two  spaces");
    // The URL names a port, so Host is address and port.
    EXPECT_EQ(seen[i].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  }
  // The caller's own User-Agent wins; an empty option sends none.
  fetch(http, {.url = server.url("/"), .headers = {{"User-Agent", "Mine"}}});
  fetch(client(), {.url = server.url("/")});
  const auto later = server.requests();
  // The second-to-last request is the one carrying the caller's User-Agent; the last came from a
  // client with default options.
  EXPECT_EQ(later[later.size() - 2].header("user-agent"), "Mine");
  EXPECT_FALSE(later.back().header("user-agent"));
}

// Each case fails as invalid_request, with nothing sent and no connection opened. The cases are CR
// LF or NUL in a value, a space in a header name or method, a URL without scheme or host, an ftp
// scheme and userinfo in the URL.
TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  HttpTestServer server;
  auto http = client();
  struct Case {
    std::string name;
    HttpRequest request;
  };
  const Case cases[] = {
      {"header injection", {.url = server.url("/"), .headers = {{"X-A", "a\r\nX-B: b"}}}},
      {"nul in value", {.url = server.url("/"), .headers = {{"Cookie", std::string("a\0b", 3)}}}},
      {"bad header name", {.url = server.url("/"), .headers = {{"Bad Name", "v"}}}},
      {"bad method", {.method = "GE T", .url = server.url("/")}},
      {"relative url", {.url = "/just/a/path"}},
      {"other scheme", {.url = "ftp://127.0.0.1/"}},
      {"credentials in url", {.url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/"}},
  };
  for (const auto& c : cases) {
    auto r = fetch(http, c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, HttpErrc::invalid_request) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);
}

// Five requests share one connection, which is then left idle. A close answer leaves the pool
// empty, so the next request opens a second connection. keep_alive false opens one per request,
// four in total.
TEST_F(HttpClientTest, KeepsConnectionsAliveAndReusesThem) {
  for (bool tls : {false, true}) {
    HttpTestServer server({.tls = tls});
    server.route("/", [](const TestRequest&) { return TestReply::text(200, "pong"); });
    TestReply closing = TestReply::text(200, "bye");
    closing.close = true;
    server.route("/close", [closing](const TestRequest&) { return closing; });
    auto http = client();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch(http, {.url = server.url("/")}).has_value());
    EXPECT_EQ(server.connections(), 1u) << "tls=" << tls;
    EXPECT_EQ(http->idle_connections(), 1u);
    ASSERT_TRUE(fetch(http, {.url = server.url("/close")}).has_value());
    EXPECT_EQ(http->idle_connections(), 0u) << "a closing answer is not pooled";
    ASSERT_TRUE(fetch(http, {.url = server.url("/")}).has_value());
    EXPECT_EQ(server.connections(), 2u) << "tls=" << tls;
    auto fresh = client({.keep_alive = false});
    ASSERT_TRUE(fetch(fresh, {.url = server.url("/")}).has_value());
    ASSERT_TRUE(fetch(fresh, {.url = server.url("/")}).has_value());
    EXPECT_EQ(server.connections(), 4u) << "tls=" << tls;
  }
}

// A large body of declared length arrives whole, several times over one
// kept-alive connection; one cut short by the server fails as a body.
TEST_F(HttpClientTest, LargeDeclaredBodiesAreReadWholeOnAKeptConnection) {
  // (3 << 20) + 7 = 3 145 735 bytes, built once so each fetched body can be compared whole.
  const std::size_t size = (3u << 20) + 7;
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) expected[i] = testing::generated_byte(i);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    HttpTestServer server({.tls = tls});
    TestReply big;
    big.generated_size = size;
    server.route("/big", [big](const TestRequest&) { return big; });
    TestReply cut = TestReply::text(200, std::string(100000, 'c'));
    // Declares 300000 bytes, sends 100000 and closes, so the body ends early rather than stalling:
    // body_failed without timed_out, and the connection leaves the pool.
    cut.content_length = "300000";
    cut.close = true;
    server.route("/cut", [cut](const TestRequest&) { return cut; });
    auto http = client();
    for (int i = 0; i < 3; ++i) {
      auto r = fetch(http, {.url = server.url("/big")});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body.size(), size);
      // EXPECT_TRUE on == keeps a mismatch from printing two 3 MiB bodies.
      EXPECT_TRUE(r->body == expected);
    }
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(http->idle_connections(), 1u);
    auto r = fetch(http, {.url = server.url("/cut")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, HttpErrc::body_failed) << r.error().message;
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_EQ(http->idle_connections(), 0u);
  }
}

// Callers on a strand (every server connection and task) run the exchange
// on their own strand; others go through the connection's. One pooled
// connection serves both kinds in turn, and deadlines, cancellation, a
// request too large to leave at once, bodies that came with the head and
// bodies read later behave the same either way.
TEST_F(HttpClientTest, CallersOnAStrandAndOffOneShareThePool) {
  for (bool tls : {false, true}) {
    HttpTestServer server({.tls = tls});
    // Answers with method, body size and body hash, so a 6 MiB upload can be checked without
    // echoing it back.
    server.fallback([](const TestRequest& req) {
      return TestReply::text(200, req.method + " " + std::to_string(req.body.size()) + " " +
                                      std::to_string(std::hash<std::string>{}(req.body)));
    });
    TestReply large;
    large.generated_size = 3 * 1024 * 1024 + 17;
    server.route("/large", [large](const TestRequest&) { return large; });
    TestReply chunked;
    chunked.framing = TestReply::Framing::chunked;
    chunked.chunks = {"one,", "two,", std::string(70000, 'c')};
    server.route("/chunked", [chunked](const TestRequest&) { return chunked; });
    TestReply hang;
    hang.no_answer = true;
    server.route("/hang", [hang](const TestRequest&) { return hang; });
    TestReply stalls = TestReply::text(200, std::string(1000, 'x'));
    stalls.stall_after = 100;
    server.route("/stall", [stalls](const TestRequest&) { return stalls; });

    // 6 MiB up and 3 MiB down through TLS under a sanitizer can take seconds.
    auto http = client({.total_timeout = testing::scaled(2s)});
    auto strand = asio::make_strand(rt.executor());
    // Sends one request either from a coroutine on the strand, waited for through a future, or
    // through block_on off any strand. With cancel_after, with_timeout bounds the request, and an
    // empty optional means it was cancelled.
    auto run = [&](bool on_strand, HttpRequest request, std::optional<std::chrono::milliseconds> cancel_after = {}) {
      auto body = [&]() -> asio::awaitable<std::optional<Result>> {
        auto fetched = http->fetch(request);
        if (!cancel_after) co_return co_await std::move(fetched);
        auto bounded = with_timeout(std::move(fetched), *cancel_after);
        co_return co_await std::move(bounded);
      };
      if (on_strand) return asio::co_spawn(strand, body(), asio::use_future).get();
      return rt.block_on(body());
    };
    std::string upload(6 * 1024 * 1024 + 3, 'u');
    // Letters every 4093rd byte so the upload is not uniform and its hash reflects order and
    // position.
    for (std::size_t i = 0; i < upload.size(); i += 4093) upload[i] = static_cast<char>('a' + i % 26);
    const std::string upload_answer =
        "POST " + std::to_string(upload.size()) + " " + std::to_string(std::hash<std::string>{}(upload));
    std::string large_body(large.generated_size, '\0');
    for (std::size_t i = 0; i < large_body.size(); ++i) large_body[i] = testing::generated_byte(i);

    // Strand, off, then strand again, so the one pooled connection passes between both kinds of
    // caller in each direction.
    for (bool on_strand : {true, false, true}) {
      const std::string where = std::string(on_strand ? "on a strand" : "off a strand") + (tls ? " tls" : "");
      auto small = run(on_strand, {.url = server.url("/small")});
      ASSERT_TRUE(small && *small) << where;
      EXPECT_EQ((*small)->body.substr(0, 6), "GET 0 ") << where;
      auto posted = run(on_strand, {.method = "POST", .url = server.url("/up"), .body = upload});
      ASSERT_TRUE(posted && *posted) << where << ": " << (posted ? (*posted).error().message : "cancelled");
      EXPECT_EQ((*posted)->body, upload_answer) << where;
      auto got = run(on_strand, {.url = server.url("/large")});
      ASSERT_TRUE(got && *got) << where;
      EXPECT_TRUE((*got)->body == large_body) << where;
      auto pieces = run(on_strand, {.url = server.url("/chunked")});
      ASSERT_TRUE(pieces && *pieces) << where;
      EXPECT_EQ((*pieces)->body, "one,two," + std::string(70000, 'c')) << where;
    }
    // Checked before the failure cases, since each failed request drops its connection and the
    // next one opens a new one.
    EXPECT_EQ(server.connections(), 1u) << "one kept-alive connection for every caller, tls=" << tls;

    for (bool on_strand : {true, false}) {
      const std::string where = std::string(on_strand ? "on a strand" : "off a strand") + (tls ? " tls" : "");
      auto stalled = run(on_strand, {.url = server.url("/stall"), .timeout = 300ms});
      ASSERT_TRUE(stalled && !*stalled) << where;
      EXPECT_EQ((*stalled).error().code, HttpErrc::body_failed) << where;
      EXPECT_TRUE((*stalled).error().timed_out) << where;
      auto silent = run(on_strand, {.url = server.url("/hang"), .timeout = 300ms});
      ASSERT_TRUE(silent && !*silent) << where;
      EXPECT_EQ((*silent).error().code, HttpErrc::timeout) << where;
      // Cancelled after 100ms, well within the client's total timeout; a cancelled request returns
      // no result at all.
      auto cancelled = run(on_strand, {.url = server.url("/hang")}, 100ms);
      EXPECT_FALSE(cancelled.has_value()) << where;
      EXPECT_EQ(http->idle_connections(), 0u) << where << ": a failed request's connection is not pooled";
      auto after = run(on_strand, {.url = server.url("/after")});
      ASSERT_TRUE(after && *after) << where;
      EXPECT_EQ((*after)->body.substr(0, 6), "GET 0 ") << where;
    }
  }
}

TEST_F(HttpClientTest, PoolLimitsAreOptions) {
  HttpTestServer server;
  server.route("/", [](const TestRequest&) { return TestReply::text(200, "x"); });
  struct Case {
    std::string name;
    HttpClientOptions options;
    std::size_t connections_for_three;
  };
  // Three fetches per client; an idle_timeout of zero or max_idle_per_origin of zero each force
  // one connection per request.
  const Case cases[] = {
      {"defaults", {}, 1},
      {"idle connections expire at once", {.idle_timeout = std::chrono::milliseconds(0)}, 3},
      {"no idle connections kept", {.max_idle_per_origin = 0}, 3},
  };
  // The server outlives all cases, so each case counts connections as the growth since the
  // previous one.
  std::size_t before = 0;
  for (const auto& c : cases) {
    auto http = client(c.options);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(http, {.url = server.url("/")}).has_value()) << c.name;
    EXPECT_EQ(server.connections() - before, c.connections_for_three) << c.name;
    before = server.connections();
  }
}

TEST_F(HttpClientTest, AStaleKeptAliveConnectionIsReplaced) {
  for (bool tls : {false, true}) {
    HttpTestServer server({.tls = tls});
    TestReply quietly_closing = TestReply::text(200, "one");
    quietly_closing.close_silently = true;
    server.route("/", [quietly_closing](const TestRequest&) { return quietly_closing; });
    auto http = client();
    ASSERT_TRUE(fetch(http, {.url = server.url("/")}).has_value());
    // The connection was pooled, but the server has closed it.
    for (std::string method : {"GET", "POST"}) {
      auto r = fetch(http, {.method = method, .url = server.url("/"), .body = "b"});
      ASSERT_TRUE(r.has_value()) << method << " tls=" << tls << ": " << r.error().message;
      EXPECT_EQ(r->body, "one");
    }
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(server.requests().size(), 3u) << "nothing is sent twice";
  }
}

// Destroying the first server closes its port while the client still pools a connection to it: the
// request fails as connect_failed and the stale entry is dropped.
TEST_F(HttpClientTest, AGoneServerIsAConnectFailure) {
  auto http = client();
  std::string url;
  {
    HttpTestServer first;
    first.route("/", [](const TestRequest&) { return TestReply::text(200, "one"); });
    url = first.url("/");
    ASSERT_TRUE(fetch(http, {.url = url}).has_value());
    EXPECT_EQ(http->idle_connections(), 1u);
  }
  auto r = fetch(http, {.url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::connect_failed) << r.error().message;
  EXPECT_EQ(http->idle_connections(), 0u);
}

// with_timeout cancels the caller after 100ms. The hung connection is not pooled, and the same
// client still serves the next request.
TEST_F(HttpClientTest, CancellingTheCallerStopsTheRequest) {
  HttpTestServer server;
  TestReply hang;
  hang.no_answer = true;
  server.route("/hang", [hang](const TestRequest&) { return hang; });
  server.route("/ok", [](const TestRequest&) { return TestReply::text(200, "fine"); });
  auto http = client({.total_timeout = std::chrono::hours(1)});
  auto body = [&]() -> asio::awaitable<bool> {
    HttpRequest request{.url = server.url("/hang")};
    auto fetched = http->fetch(std::move(request));
    auto r = co_await with_timeout(std::move(fetched), 100ms);
    co_return r.has_value();
  };
  EXPECT_FALSE(rt.block_on(body()));
  EXPECT_EQ(http->idle_connections(), 0u);
  auto after = fetch(http, {.url = server.url("/ok")});
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, ConnectFailuresAreReported) {
  std::uint16_t closed_port;
  {
    HttpTestServer gone;
    // Once this server is destroyed, its port is taken as closed, so connecting there fails.
    closed_port = gone.port();
  }
  auto r = fetch(client(), {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, HttpErrc::connect_failed);
  // A pinned name goes only to its pinned addresses.
  auto pinned = client({.host_overrides = {{"upstream.velmora.test", {"127.0.0.1"}}}});
  HttpTestServer server;
  server.route("/", [](const TestRequest& req) { return TestReply::text(200, *req.header("host")); });
  auto ok = fetch(pinned, {.url = server.url("/", "upstream.velmora.test")});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Host carries the pinned name with the URL's port, since the route echoes it.
  EXPECT_EQ(ok->body, "upstream.velmora.test:" + std::to_string(server.port()));
}

// Interim 100 and 103 heads before the final one are skipped; only the 200 and its body come back.
TEST_F(HttpClientTest, InterimAnswersAreSkipped) {
  HttpTestServer server;
  TestReply reply = TestReply::text(200, "final");
  reply.interim = {100, 103};
  server.route("/", [reply](const TestRequest&) { return reply; });
  auto r = fetch(client(), {.method = "POST", .url = server.url("/"), .body = "x"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
}

// HEAD's declared 12 bytes exceed body_limit 4, yet no body is read, and a 304 ends without one. A
// later GET on the same single connection reads its 12 bytes intact, so neither earlier answer
// left bytes unread.
TEST_F(HttpClientTest, HeadAndEmptyAnswersEndAtOnce) {
  HttpTestServer server;
  server.route("/", [](const TestRequest&) { return TestReply::text(200, "twelve bytes"); });
  TestReply not_modified;
  not_modified.status = 304;
  server.route("/304", [not_modified](const TestRequest&) { return not_modified; });
  auto http = client();
  auto head = fetch(http, {.method = "HEAD", .url = server.url("/"), .body_limit = 4});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->header("content-length"), "12");
  EXPECT_TRUE(head->body.empty());
  auto nm = fetch(http, {.url = server.url("/304"), .headers = {{"If-None-Match", "\"x\""}}});
  ASSERT_TRUE(nm.has_value());
  EXPECT_EQ(nm->status, 304);
  auto get = fetch(http, {.url = server.url("/")});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, "twelve bytes");
  EXPECT_EQ(server.connections(), 1u);
}

// A client kept past its runtime (as a shared context may be) closes its
// pooled connections when the runtime goes and refuses new requests.
TEST(HttpClientLifetime, ClientMayOutliveItsRuntime) {
  // This suite has no fixture, so it installs the trust store itself.
  TestPki::shared().install_as_trust_store();
  HttpTestServer server({.tls = true});
  server.route("/", [](const TestRequest&) { return TestReply::json(200, "ok"); });
  std::shared_ptr<HttpClient> http;
  {
    Runtime rt{1};
    auto created = HttpClient::create(rt.executor(), {});
    ASSERT_TRUE(created.has_value());
    http = *created;
    HttpRequest request{.url = server.url("/", "localhost")};
    auto r = rt.block_on(http->fetch(request));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(http->idle_connections(), 1u);
  }
  // Destroying the runtime closed the pooled connection.
  EXPECT_EQ(http->idle_connections(), 0u);
  // The runtime is gone: nothing may run on it, so the request fails at once.
  asio::io_context other;
  std::optional<Result> late;
  // Run on a separate io_context with a completion handler, since block_on belonged to the runtime
  // that is gone; the request fails as client_failed.
  asio::co_spawn(other, http->fetch({.url = server.url("/", "localhost")}),
                 [&](std::exception_ptr, Result r) { late = std::move(r); });
  other.run();
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().code, HttpErrc::client_failed);
  http.reset();  // destroys what is left without touching the old runtime
}

}  // namespace
}  // namespace velmora::net
