// A real local server serving the composed site of a context built in a
// temporary profile, with a loopback account service that signs the test
// cookie in, for the tests of the overlay API through the server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/local_site.hpp"
#include "native/overlay/overlay_test_support.hpp"
#include "native/server/local_server.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {

namespace lb = testing::lb;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = lb::http::response<lb::http::string_body>;

class OverlaySiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp.path() / "res" / "web-client");
    std::ofstream(temp.path() / "res" / "web-client" / "index.html") << "<!doctype html>";
    auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
    desktop_rx = std::move(rx);
    auto bound = server::LocalServer::bind(rt.executor(), 0, server_options);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server = std::move(*bound);
    ServiceOptions services;
    services.relay.port = 0;
    configure(services);
    auto built = create_native_context(rt.executor(), temp.path() / "res", temp.path() / "profile", server->port(),
                                       peer.base(), false, std::move(tx), services);
    ASSERT_TRUE(built.has_value()) << built.error();
    ctx = *built;
    server->start(local_site(ctx));
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // Runs before the context is built: options, and files of an earlier run.
  virtual void configure(ServiceOptions&) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // One request on a fresh connection with the server's own Host.
  Response ask(std::string_view method, const std::string& target, const Headers& headers = {},
               std::string_view body = {}) {
    testing::RawHttpClient client(server->port());
    client.send(testing::http_request(method, target, host(), headers, body));
    auto res = client.read_response();
    EXPECT_TRUE(res.has_value()) << method << " " << target;
    return res.value_or(Response{});
  }

  // An app request of the web client: the session cookie and the local origin.
  Headers app_headers() const {
    return {{"Cookie", std::string(overlay::testing::kCookie)}, {"Origin", ctx->origin}};
  }

  // The account's link token, from its settings document (made on first use,
  // by the web client's same-origin GET).
  std::string link_token() {
    const Response doc = ask("GET", "/api/obs",
                             {{"Cookie", std::string(overlay::testing::kCookie)}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(doc.result_int(), 200) << doc.body();
    const Json settings = Json::parse(doc.body(), nullptr, false);
    if (!settings.is_object()) return {};
    const std::string link = settings["links"]["chat"].get<std::string>();
    return link.substr(link.find("&token=") + 7);
  }

  // What the server is bound with; set before SetUp().
  server::LocalServerOptions server_options;
  Runtime rt{2};
  testing::TempDir temp;
  overlay::testing::AccountPeer peer;
  Receiver<DesktopRequest> desktop_rx;
  std::unique_ptr<server::LocalServer> server;
  std::shared_ptr<NativeContext> ctx;
};

// The "error" member of an overlay reply, or empty.
inline std::string error_of(const Response& res) {
  const Json body = Json::parse(res.body(), nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                  : "";
}

}  // namespace velmora::app
