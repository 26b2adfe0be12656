/*
 * Tests the avatar download path: URL rules checked before any lookup, an address policy that
 * every resolved address must pass, TLS verified against the host name while the connection goes
 * to the resolved address, a bounded number of checked redirects, and limits on address length,
 * body size and time. A local TLS server stands in for the remote host, and a table-driven
 * resolver maps test names to loopback or to refused addresses, recording each lookup so tests can
 * tell whether a name was ever resolved. The fixture's options plug in that resolver, a policy
 * that also admits loopback, and the test CA file. The last test runs the real download through
 * the saveCreatorAvatar command.
 */
#include "native/store/avatar_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/async/runtime.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/store/avatars.hpp"
#include "native/store/file_helpers.hpp"
#include "support/http_test_server.hpp"
#include "support/image_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace velmora::store {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using velmora::testing::HttpTestServer;
using velmora::testing::TestPki;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;

using velmora::testing::png;

// The default type is image/png; tests pass other types or parameters to exercise the type check.
TestReply image(std::string body, std::string type = "image/png") {
  TestReply reply;
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", std::move(type)}};
  return reply;
}

// Names resolve from a table and count their lookups.
class FakeResolver {
 public:
  // Replaces any earlier entry for the host, so a test can repoint a fixture name at another
  // server, as TlsIsVerifiedAgainstTheHostName does.
  void add(const std::string& host, std::vector<ResolvedEndpoint> endpoints) {
    std::lock_guard lock(mutex_);
    table_[host] = std::move(endpoints);
  }
  // Returns a copy taken under the lock, because the resolver may be running on runtime threads
  // while the test reads.
  std::vector<std::string> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  // The callable captures this, so the FakeResolver must outlive every download that uses it. The
  // port argument is ignored, the host is recorded before the lookup so failed lookups count too,
  // and an unknown host fails with host_unreachable.
  AvatarResolver resolver() {
    return [this](const std::string& host, std::uint16_t) -> ResolveResult {
      std::lock_guard lock(mutex_);
      lookups_.push_back(host);
      auto it = table_.find(host);
      if (it == table_.end()) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
      return it->second;
    };
  }

 private:
  // Mutable so that the const lookups() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ResolvedEndpoint>> table_;
  std::vector<std::string> lookups_;
};

// Every fixture name resolves here, and the real policy refuses it (the first case below), which
// is why test_policy admits it separately.
const ip::address kLoopback = ip::make_address("127.0.0.1");

// Loopback is let through so the test peer can be reached; every other
// address meets the real policy.
bool test_policy(const ip::address& a) { return a == kLoopback || is_public_avatar_address(a); }

TEST(AvatarAddressPolicy, OnlyPublicIpv4Passes) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false},     {"10.1.2.3", false},     {"172.20.0.1", false},   {"100.100.0.1", false},
      {"169.254.1.1", false},   {"192.0.2.10", false},   {"192.0.5.1", false},    {"198.19.0.1", false},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"0.1.2.3", false},   {"192.88.99.1", false},
      {"192.168.1.1", false},   {"198.51.100.7", false}, {"203.0.113.9", false},  {"100.128.0.1", true},
      {"172.32.0.1", true},     {"192.1.0.1", true},     {"8.8.8.8", true},       {"100.63.255.255", true},
      {"198.20.0.1", true},     {"223.255.255.255", true},
      {"2606:4700::1111", false}, {"::1", false},        {"fd00::1", false},      {"::ffff:8.8.8.8", false},
  };
  // The address is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(is_public_avatar_address(ip::make_address(c.address)), c.allowed) << c.address;
}

// Decided on the parsed URL alone: https only, port absent or 443, no user info, no IP literal
// host, and no single-label name or name under the reserved labels listed. Host case is ignored
// and a trailing dot is accepted.
TEST(AvatarAddressPolicy, UrlRulesBeforeResolution) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://p16.tiktokcdn.com/a.jpeg", true},
      {"https://p16.tiktokcdn.com:443/a.jpeg", true},
      {"HTTPS://P16.TIKTOKCDN.COM/a.jpeg", true},
      {"https://cdn.example.com./a.png", true},  // the last label is empty
      {"https://0x7f.0.0.1/a.png", true},        // a name here; its address is checked later
      {"http://p16.tiktokcdn.com/a.jpeg", false},
      {"https://p16.tiktokcdn.com:8443/a.jpeg", false},
      {"https://user@p16.tiktokcdn.com/a.jpeg", false},
      {"https://user:pw@p16.tiktokcdn.com/a.jpeg", false},
      {"https://8.8.8.8/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://localhost/a.png", false},
      {"https://intranet/a.png", false},
      {"https://cdn.example.test/a.png", false},
      {"https://media.local/a.png", false},
      {"https://host.internal/a.png", false},
      {"https://host.invalid/a.png", false},
      {"https://a.localhost/a.png", false},
      {"ftp://files.example.com/a.png", false},
  };
  for (const auto& c : cases) {
    // Every case must parse, so a false result comes from the policy and not from the parser.
    auto url = net::parse_absolute_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_allowed_avatar_url(*url), c.allowed) << c.url;
  }
}

class AvatarDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unrouted paths answer 404, so a test reaching an unexpected path gets a failed download.
    server.fallback([](const TestRequest&) { return TestReply::text(404, "none"); });
    // All hop names lead to the one server, which routes by path, so the host in a redirect
    // decides only the lookup and the TLS name.
    for (const char* host : {"avatars.example.com", "hop1.example.com", "hop2.example.com", "hop3.example.com",
                             "hop4.example.com"}) {
      names.add(host, {{kLoopback, server.port()}});
    }
    // private.example.com resolves only to a refused address; dual and private6 pair loopback with
    // a refused IPv6 address, so one bad address in the set must refuse the whole host.
    names.add("private.example.com", {{ip::make_address("10.1.2.3"), server.port()}});
    names.add("dual.example.com", {{kLoopback, server.port()}, {ip::make_address("2606:4700::1111"), server.port()}});
    names.add("private6.example.com", {{kLoopback, server.port()}, {ip::make_address("fd00::1"), server.port()}});
  }

  // Built fresh on each call; the resolver refers to this fixture's names.
  AvatarDownloadOptions options() {
    AvatarDownloadOptions o;
    o.resolver = names.resolver();
    o.address_allowed = test_policy;
    o.ca_file = TestPki::shared().ca_file().string();
    return o;
  }

  // Passed options replace the fixture defaults whole, so a test giving its own must set every
  // field it needs.
  std::optional<AvatarImage> download(const std::string& address, std::optional<AvatarDownloadOptions> o = {}) {
    return rt.block_on(download_avatar_image(address, o ? *o : options()));
  }

  static std::string url(const std::string& host, const std::string& path) { return "https://" + host + path; }

  // Two worker threads drive the downloads.
  Runtime rt{2};
  // Its certificate names every host of the tests, none of them under a reserved label.
  HttpTestServer server{{.tls = true, .certificate = TestPki::shared().ca().issue({"*.example.com"})}};
  FakeResolver names;
};

// The charset parameter is dropped from the type, the TLS server name and the Host header are the
// URL's host, no encoding or user-agent header is sent, and the name is looked up once.
TEST_F(AvatarDownloadTest, FetchesAnImageFromThePinnedAddress) {
  server.route("/a.png", [](const TestRequest&) { return image(png(), "image/png; charset=binary"); });
  auto got = download(url("avatars.example.com", "/a.png"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->bytes, png());

  ASSERT_EQ(server.requests().size(), 1u);
  const TestRequest request = server.requests()[0];
  EXPECT_EQ(request.server_name, "avatars.example.com");  // TLS checked against the name, not the address
  EXPECT_EQ(request.header("host"), "avatars.example.com");
  EXPECT_FALSE(request.header("accept-encoding"));
  EXPECT_FALSE(request.header("user-agent"));
  EXPECT_EQ(names.lookups(), std::vector<std::string>{"avatars.example.com"});
}

TEST_F(AvatarDownloadTest, TlsIsVerifiedAgainstTheHostName) {
  // This certificate names another domain, so the handshake fails before any request is read,
  // though the connection reaches a live server.
  HttpTestServer other({.tls = true, .certificate = TestPki::shared().ca().issue({"elsewhere.example.org"})});
  other.route("/a.png", [](const TestRequest&) { return image(png()); });
  names.add("avatars.example.com", {{kLoopback, other.port()}});
  EXPECT_FALSE(download(url("avatars.example.com", "/a.png")));
  EXPECT_TRUE(other.requests().empty());
}

// hop1/r1 goes to hop2/r2, then hop3/r3, then the relative /a.png on hop3: three redirects and
// four requests.
TEST_F(AvatarDownloadTest, FollowsAtMostThreeRedirectsCheckingEach) {
  server.route("/a.png", [](const TestRequest&) { return image(png()); });
  // hopN redirects N times before the image.
  server.route("/r1", [](const TestRequest&) { return TestReply::redirect(302, url("hop2.example.com", "/r2")); });
  server.route("/r2", [](const TestRequest&) { return TestReply::redirect(301, "https://hop3.example.com/r3"); });
  server.route("/r3", [](const TestRequest&) { return TestReply::redirect(307, "/a.png"); });  // relative
  server.route("/r0", [](const TestRequest&) { return TestReply::redirect(308, url("hop1.example.com", "/r1")); });
  server.route("/to-private", [](const TestRequest&) { return TestReply::redirect(302, url("private.example.com", "/a.png")); });
  server.route("/to-http", [](const TestRequest&) { return TestReply::redirect(302, "http://hop1.example.com/a.png"); });
  server.route("/to-port", [](const TestRequest&) { return TestReply::redirect(302, "https://hop1.example.com:8443/a.png"); });
  server.route("/no-location", [](const TestRequest&) { return TestReply::text(302, ""); });

  auto three = download(url("hop1.example.com", "/r1"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->bytes, png());
  EXPECT_EQ(server.requests().size(), 4u);

  // r0, r1, r2 and r3 make four requests; the redirect from r3 would be the fourth and is not
  // followed, so the count rises by exactly four.
  EXPECT_FALSE(download(url("hop4.example.com", "/r0")));  // a fourth redirect
  EXPECT_EQ(server.requests().size(), 8u);                 // and no fifth request

  // Each bad redirect costs only the request that produced it. The private target passes the URL
  // rules and is looked up, but its address is refused before any connection.
  for (const char* path : {"/to-private", "/to-http", "/to-port", "/no-location"}) {
    const std::size_t before = server.requests().size();
    EXPECT_FALSE(download(url("avatars.example.com", path))) << path;
    EXPECT_EQ(server.requests().size(), before + 1) << path;
  }
  const auto lookups = names.lookups();
  EXPECT_NE(std::find(lookups.begin(), lookups.end(), "private.example.com"), lookups.end());
}

// These names all reach the lookup, where a refused or missing address stops them before any
// connection, so the server sees nothing.
TEST_F(AvatarDownloadTest, EveryResolvedAddressMustPass) {
  server.route("/a.png", [](const TestRequest&) { return image(png()); });
  for (const char* host : {"dual.example.com", "private6.example.com", "private.example.com", "unknown.example.com"}) {
    EXPECT_FALSE(download(url(host, "/a.png"))) << host;
  }
  EXPECT_TRUE(server.requests().empty());
  // Hosts refused by their name are never looked up.
  const std::size_t lookups = names.lookups().size();
  // Each of these fails the URL rules or does not parse, so the lookup count must not move.
  for (const char* address : {"https://8.8.8.8/a.png", "https://[::1]/a.png", "https://localhost/a.png",
                              "https://intranet/a.png", "https://cdn.example.test/a.png", "https://media.local/a.png",
                              "https://host.internal/a.png", "http://avatars.example.com/a.png",
                              "https://x@avatars.example.com/a.png", "not a url"}) {
    EXPECT_FALSE(download(address)) << address;
  }
  EXPECT_EQ(names.lookups().size(), lookups);
}

TEST_F(AvatarDownloadTest, TheAddressLengthIsBoundedBeforeAnyLookup) {
  server.route("/a.png", [](const TestRequest&) { return image(png()); });
  const std::string base = url("avatars.example.com", "/a.png?");
  // The base plus padding makes the whole address exactly 4096 characters; one more is refused
  // before lookup, so only the first download resolves.
  const std::string at_limit = base + std::string(4096 - base.size(), 'q');
  EXPECT_TRUE(download(at_limit));
  EXPECT_FALSE(download(at_limit + "q"));
  EXPECT_EQ(names.lookups().size(), 1u);
}

TEST_F(AvatarDownloadTest, NumericLookingNamesAreCaughtByTheAddressCheck) {
  // The system resolver reads 0x7f.0.0.1 as 127.0.0.1, which the real policy refuses.
  auto resolved = resolve_with_system("0x7f.0.0.1", 443);
  ASSERT_TRUE(resolved);
  ASSERT_FALSE(resolved->empty());
  EXPECT_EQ(resolved->front().address, kLoopback);
  // Only the CA file is set, so the resolver and the address policy are left at their defaults,
  // and they must refuse the name before any request reaches the server.
  AvatarDownloadOptions o;
  o.ca_file = TestPki::shared().ca_file().string();
  EXPECT_FALSE(download("https://0x7f.0.0.1/a.png", o));
  EXPECT_TRUE(server.requests().empty());
}

// The declared type is trimmed, lowercased and stripped of parameters, then must agree with the
// sniffed bytes; a missing or non-ASCII type and a 404 or 500 status all refuse, while 203 is
// accepted.
TEST_F(AvatarDownloadTest, TheDeclaredTypeMustMatchTheBytes) {
  const struct {
    std::string name;
    TestReply reply;
    std::optional<std::string> mime;
  } cases[] = {
      {"with parameters", image(png(), "image/png; charset=binary"), "image/png"},
      {"upper case", image(png(), "IMAGE/PNG"), "image/png"},
      {"padded", image(png(), " image/png ;x"), "image/png"},
      {"another type", image(png(), "image/jpeg"), std::nullopt},
      {"not an image", image("<svg></svg>....", "image/svg+xml"), std::nullopt},
      {"missing", TestReply{.body = png()}, std::nullopt},
      {"not ascii", image(png(), "image/png\xC3\xA9"), std::nullopt},
      {"status 404", [] { auto r = image(png()); r.status = 404; return r; }(), std::nullopt},
      {"status 500", [] { auto r = image(png()); r.status = 500; return r; }(), std::nullopt},
      {"status 203", [] { auto r = image(png()); r.status = 203; return r; }(), "image/png"},
  };
  for (const auto& c : cases) {
    // Each case replaces the route with a copy of its reply.
    server.route("/a.png", [reply = c.reply](const TestRequest&) { return reply; });
    auto got = download(url("avatars.example.com", "/a.png"));
    EXPECT_EQ(got ? std::optional<std::string>(got->mime) : std::nullopt, c.mime) << c.name;
  }
}

TEST_F(AvatarDownloadTest, TheBodyIsBoundedWhileReading) {
  // 262144 bytes is accepted whole; one byte more is refused, whether the body is sent with a
  // length or chunked.
  server.route("/max.png", [](const TestRequest&) { return image(png(262'144)); });
  server.route("/over.png", [](const TestRequest&) { return image(png(262'145)); });
  server.route("/over-chunked.png", [](const TestRequest&) {
    auto r = image(png(262'145));
    r.framing = TestReply::Framing::chunked;
    return r;
  });
  auto max = download(url("avatars.example.com", "/max.png"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->bytes.size(), 262'144u);
  EXPECT_FALSE(download(url("avatars.example.com", "/over.png")));
  EXPECT_FALSE(download(url("avatars.example.com", "/over-chunked.png")));
}

TEST_F(AvatarDownloadTest, AStalledPeerEndsAtTheRequestTimeout) {
  // One reply stalls part-way through the body and the other never sends a head; both must end as
  // failures once the 300 ms request timeout passes.
  server.route("/body.png", [](const TestRequest&) {
    auto r = image(png());
    r.stall_after = 10;
    return r;
  });
  server.route("/head.png", [](const TestRequest&) { return TestReply{.no_answer = true}; });
  AvatarDownloadOptions o = options();
  o.request_timeout = 300ms;
  EXPECT_FALSE(download(url("avatars.example.com", "/body.png"), o));
  EXPECT_FALSE(download(url("avatars.example.com", "/head.png"), o));
}

TEST_F(AvatarDownloadTest, SaveCreatorAvatarThroughTheRealDownload) {
  server.route("/a.png", [](const TestRequest&) { return image(png()); });
  server.route("/stall.png", [](const TestRequest&) { return TestReply{.no_answer = true}; });
  velmora::testing::TempDir dir;
  auto store = new_store(dir.path());
  // The real download replaces the store's fetch; the copied options keep referring to this
  // fixture's resolver.
  store->avatars.fetch = [o = options()](std::string address) { return download_avatar_image(std::move(address), o); };
  auto ctx = std::make_shared<app::NativeContext>();
  ctx->store = store;
  auto command = [&](std::vector<Json> args) {
    // value() throws if the command fails, so an error surfaces as a test failure and not as a
    // reply.
    return rt.block_on(app::dispatch_native_command("saveCreatorAvatar", std::move(args), ctx)).value();
  };
  const std::string saved = data_url("image/png", png());
  EXPECT_EQ(command({"Someone", url("avatars.example.com", "/a.png")}), saved);
  // The stalled peer outlasts the save deadline; the stored avatar answers.
  // Only this save gets the short deadline: a real download can take longer
  // on a loaded machine.
  store->avatars.save_deadline = 300ms;
  // The lowercase id reaches the same stored avatar as the first save, as the matching replies
  // show.
  EXPECT_EQ(command({"someone", url("avatars.example.com", "/stall.png")}), saved);
  // The private host is refused at its address, and the save answers with the stored avatar.
  EXPECT_EQ(command({"someone", url("private.example.com", "/a.png")}), saved);
}

}  // namespace
}  // namespace velmora::store
