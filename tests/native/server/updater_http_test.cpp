// The updater's commands through the real endpoint and the command table,
// against a loopback TLS update service, as the update dialog drives them.
#include <gtest/gtest.h>

#include "support/server_fixture.hpp"
#include "support/update_peer.hpp"

namespace velmora::server {
namespace {

namespace up = velmora::updater::testing;
using lb::http::status;

class UpdaterOverHttp : public LocalServerTest {
 protected:
  void SetUp() override {
    // Both settings are made before LocalServerTest::SetUp runs, so the server it brings up is
    // pointed at the loopback service and trusts the shared test CA that service's certificate is
    // checked against.
    service_options.update_base = update_service->url("/windows/", "localhost");
    service_options.updater.ca_file = TestPki::shared().ca_file().string();
    LocalServerTest::SetUp();
  }

  // The reply body of a command with no arguments.
  std::string call(const std::string& name) {
    RawHttpClient client(server->port());
    client.send(http_request("POST", "/__nevri/rpc/" + name, host(), token_header(), "[]"));
    auto res = client.read_response();
    // A missing reply becomes a marker string, so the caller's comparison fails and shows it
    // instead of this helper stopping the test.
    if (!res) return "(no answer)";
    // A wrong status is recorded but the body is still returned, so the caller's own checks also
    // report what came back.
    EXPECT_EQ(res->result(), status::ok) << name;
    return res->body();
  }
  Json call_json(const std::string& name) {
    const std::string body = call(name);
    auto reply = parse_json_strict(body);
    EXPECT_TRUE(reply) << body;
    // On a parse failure a null Json is returned, so the caller's field checks still run and fail
    // with their own messages.
    return reply ? *reply : Json(nullptr);
  }

  // `bytes` published as the installer of version 1.2.0.
  void publish(const std::string& bytes) {
    // The manifest is built once, when the route is set, from the SHA-256 and size of these exact
    // bytes.
    update_service->route("/windows/latest.json", [manifest = up::manifest_for("1.2.0", up::sha256_hex(bytes), bytes.size())](
                                                       const TestRequest&) { return TestReply::json(200, manifest); });
    TestReply installer;
    installer.body = bytes;
    update_service->route("/windows/" + up::installer_name("1.2.0"),
                          [installer = std::move(installer)](const TestRequest&) { return installer; });
  }

  // Created as a member initializer, so it exists before SetUp asks it for its URL.
  std::unique_ptr<HttpTestServer> update_service = std::make_unique<HttpTestServer>(HttpTestServer::Options{.tls = true});
};

TEST_F(UpdaterOverHttp, CheckDownloadInstallThenQuit) {
  EXPECT_EQ(call("getAppUpdateState"),
            R"({"currentVersion":"1.1.2","error":null,"phase":"idle","received":0,"total":0,"version":null})");
  // A download asked for before any check is refused with check-required.
  EXPECT_EQ(call_json("downloadAppUpdate")["error"], "check-required");

  const auto record = temp.path() / "installer-args.txt";
  // The fake installer writes the arguments it was started with to `record`, which the test waits
  // for below.
  const std::string installer = up::fake_installer(record);
  publish(installer);
  const Json available = call_json("checkForAppUpdates");
  EXPECT_EQ(available["phase"], "available");
  EXPECT_EQ(available["version"], "1.2.0");
  EXPECT_EQ(available["error"], nullptr);
  EXPECT_EQ(available["total"], installer.size());

  const Json ready = call_json("downloadAppUpdate");
  EXPECT_EQ(ready["phase"], "ready");
  EXPECT_EQ(ready["received"], installer.size());

  EXPECT_EQ(call("installAppUpdate"), R"({"ok":true})");
  // The quit request is queued before the reply is sent.
  auto request = desktop_rx.try_receive();
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(std::holds_alternative<app::desktop_request::Quit>(*request));
  ASSERT_TRUE(up::eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(up::read_file(record), "--updated\n/S\n--force-run\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(call_json("getAppUpdateState")["phase"], "installing");

  // While installing, a second install is refused as update-busy and queues no second quit.
  EXPECT_EQ(call("installAppUpdate"), R"({"error":"update-busy","ok":false})");
  EXPECT_FALSE(desktop_rx.try_receive().has_value());
}

TEST_F(UpdaterOverHttp, AFailedLaunchAsksNothingOfTheWindow) {
  publish(up::filler_bytes(4096));
  EXPECT_EQ(call_json("checkForAppUpdates")["phase"], "available");
  EXPECT_EQ(call_json("downloadAppUpdate")["phase"], "ready");
  // Filler bytes are no installer, so the launch fails and the phase stays ready.
  EXPECT_EQ(call("installAppUpdate"), R"({"error":"installer-launch","ok":false})");
  EXPECT_FALSE(desktop_rx.try_receive().has_value());
  EXPECT_EQ(call_json("getAppUpdateState")["phase"], "ready");
}

}  // namespace
}  // namespace velmora::server
