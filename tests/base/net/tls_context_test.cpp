// Clients with the same trust setup share one TLS context; any change to that
// setup gives new clients a context that trusts what it now names.
#include <gtest/gtest.h>

#include <fstream>

#include "base/async/runtime.hpp"
#include "base/net/detail/transport.hpp"
#include "base/net/http_client.hpp"
#include "base/net/websocket_client.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"

namespace velmora::net {
namespace {

using testing::HttpTestServer;
using testing::TestPki;
using testing::TestReply;
using testing::TestRequest;

// Each test gets its own Runtime, plus helpers that run the client's coroutine calls to
// completion, so a test reads as straight-line code.
class TlsContextTest : public ::testing::Test {
 protected:
  // Runs once before the suite. It installs the shared test PKI as the trust store, so clients
  // with no other trust setting can reach the TLS test servers built from it.
  static void SetUpTestSuite() { TestPki::shared().install_as_trust_store(); }

  // A failed create records a non-fatal failure and returns nullptr instead of the client.
  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    auto c = HttpClient::create(rt.executor(), std::move(options));
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // The coroutine captures c and url by reference, which relies on block_on not returning before
  // the coroutine has finished.
  std::expected<HttpResponse, HttpError> fetch(const std::shared_ptr<HttpClient>& c, std::string url) {
    auto body = [&]() -> asio::awaitable<std::expected<HttpResponse, HttpError>> {
      HttpRequest request{.url = url};
      auto op = c->fetch(std::move(request));
      auto r = co_await std::move(op);
      co_return r;
    };
    return rt.block_on(body());
  }

  Runtime rt{2};
};

// The file is opened with trunc, so rewriting a path replaces the whole old PEM rather than
// appending to it; the rewritten-file case depends on this.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST_F(TlsContextTest, ClientsWithOneSetupShareAContextThatGoesWithTheLastOfThem) {
  // The server script waits for one read, which keeps the WebSocket connection open while the test
  // checks who holds the context.
  testing::WsTestServer ws([](testing::WsTestPeer& peer) -> asio::awaitable<void> { co_await peer.read(); },
                           {.tls = true});
  // This probe holds a strong reference before any client exists, so the later comparison shows
  // whether the clients picked up this same cached object.
  auto probe = detail::shared_tls_context("");
  ASSERT_TRUE(probe.has_value()) << probe.error();
  // A weak_ptr watches the context's lifetime without extending it, so expired() below turns true
  // only when the last real owner lets go.
  const std::weak_ptr<detail::ssl::context> shared = *probe;

  auto http = client();
  auto connect = [&]() -> asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsError>> {
    auto op = WebSocketClient::connect(rt.executor(), ws.url("/", "localhost"), {}, {});
    auto r = co_await std::move(op);
    co_return r;
  };
  auto socket = rt.block_on(connect());
  ASSERT_TRUE(socket.has_value()) << socket.error().message;

  // A second lookup after both clients exist returns the same pointer, so neither the HTTP client
  // nor the WebSocket connection replaced the cached entry.
  auto again = detail::shared_tls_context("");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), probe->get());

  // Only the clients hold it now: had either built its own, it would be gone.
  probe->reset();
  again->reset();
  EXPECT_FALSE(shared.expired());
  http.reset();
  EXPECT_FALSE(shared.expired()) << "the WebSocket connection shares it too";
  socket->reset();
  // The check is polled rather than made once, so a release that completes after reset returns
  // still counts.
  EXPECT_TRUE(testing::eventually([&] { return shared.expired(); })) << "the cache must not keep it alive";
}

// In each case, a client trusting only the first CA is refused. The trust setup is then changed so
// that the next client trusts the second CA, which signed the server's certificate.
TEST_F(TlsContextTest, AChangedTrustSetupGivesAFreshContext) {
  testing::TempDir dir;
  testing::TestCa first("First CA");
  testing::TestCa second("Second CA with a longer name");
  // The server's certificate comes from the second CA and names localhost, so only a client that
  // trusts the second CA and connects as localhost gets through.
  HttpTestServer server({.tls = true, .certificate = second.issue({"localhost"})});
  server.route("/", [](const TestRequest&) { return TestReply::text(200, "ok"); });
  const auto url = server.url("/", "localhost");

  const auto first_file = dir / "first.pem";
  const auto second_file = dir / "second.pem";
  write_text(first_file, first.ca_pem());
  write_text(second_file, second.ca_pem());

  // before and after are functions rather than values, because building the options also writes a
  // file or sets the environment at the moment each client is made.
  struct Case {
    std::string name;
    std::function<HttpClientOptions()> before;  // trusts only the first CA
    std::function<HttpClientOptions()> after;   // trusts the second CA
  };
  // In the optional, env is only engaged by the SSL_CERT_FILE case; env.reset() at the end of each
  // loop pass restores the variable there and does nothing in the other cases.
  std::optional<testing::ScopedEnv> env;
  const auto rewritten = dir / "rewritten.pem";
  const Case cases[] = {
      {"another CA file", [&] { return HttpClientOptions{.ca_file = first_file.string()}; },
       [&] { return HttpClientOptions{.ca_file = second_file.string()}; }},
      {"the CA file rewritten",
       [&] {
         // Both steps use the same path and change only the file's contents. A context chosen by
         // the path alone would still trust the first CA and fail the second fetch.
         write_text(rewritten, first.ca_pem());
         return HttpClientOptions{.ca_file = rewritten.string()};
       },
       [&] {
         write_text(rewritten, second.ca_pem());
         return HttpClientOptions{.ca_file = rewritten.string()};
       }},
      {"SSL_CERT_FILE changed",
       [&] {
         env.emplace("SSL_CERT_FILE", first_file.string());
         return HttpClientOptions{};
       },
       [&] {
         // The second step changes the variable in place; the ScopedEnv made in the first step
         // still restores the original value when env is reset.
         testing::set_env("SSL_CERT_FILE", second_file.string());
         return HttpClientOptions{};
       }},
  };
  for (const auto& c : cases) {
    auto old_client = client(c.before());
    // This fetch must be refused with tls_failed, because the old client trusts only the first CA
    // while the server's certificate is from the second.
    auto refused = fetch(old_client, url);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code, HttpErrc::tls_failed) << c.name;

    // The old client stays alive: its context must not be handed out again.
    auto new_client = client(c.after());
    auto r = fetch(new_client, url);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->body, "ok") << c.name;
    // The old client is tried again after the new one succeeded. Had the shared context been
    // updated in place, this fetch would now succeed.
    EXPECT_EQ(fetch(old_client, url).error().code, HttpErrc::tls_failed) << c.name << ": the old trust is kept";
    env.reset();
  }
}

}  // namespace
}  // namespace velmora::net
