// The update check against a loopback TLS update service.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/update_peer.hpp"

namespace velmora::updater::testing {
namespace {

// Sixty-four lowercase hex digits, the shape of a SHA-256 digest. Rows that test the digest vary
// its length, case or characters from this.
const std::string kSha(64, 'a');

// One table row: the body served as the manifest, the phase the check must report, and the error
// code expected. The error is set only on rows whose phase is "error".
struct ManifestCase {
  const char* name;
  std::string body;
  const char* phase;  // "available", "current" or "error"
  // Null means the check must report no error, and its version and total must come from the body
  // (see the else branch of ManifestTable).
  const char* error = nullptr;
};

std::vector<ManifestCase> manifest_cases() {
  // Builds a well-formed manifest whose installer name is derived from the same version text. A
  // row that passes only a version therefore tests only the version.
  auto m = [](std::string version, std::uint64_t size = 4096, std::string sha = kSha) {
    return manifest_text(json_string(version), json_string(installer_name(version)), json_string(sha), std::to_string(size));
  };
  // Sets the installer name apart from the version, so rows can break the rule that the name must
  // be exactly installer_name(version).
  auto with_name = [](std::string version, std::string name) {
    return manifest_text(json_string(version), json_string(name), json_string(kSha), "4096");
  };
  // Pads with spaces after the JSON, which still parses, so only the length fails. If m("1.2.0")
  // were 200 bytes, this adds kManifestLimit + 1 - 200 spaces for a total of kManifestLimit + 1.
  const std::string over_bound = m("1.2.0") + std::string(kManifestLimit + 1 - m("1.2.0").size(), ' ');
  // Exactly kManifestLimit bytes, and its row expects "available", so the bound is inclusive.
  const std::string at_bound = m("1.2.0") + std::string(kManifestLimit - m("1.2.0").size(), ' ');
  // The rows pin these rules. Versions have three parts compared as numbers (1.1.10 beats 1.1.2),
  // and leading zeros are allowed. Each part fits in 64 bits (18446744073709551615 is the
  // largest). The size lies in 1024..2147483648. Duplicate keys, a byte-order mark or trailing
  // text are rejected, while unknown keys are ignored.
  return {
      {"newer patch", m("1.1.3"), "available"},
      {"newer minor", m("1.2.0"), "available"},
      {"numeric, not text, order", m("1.1.10"), "available"},
      {"equal", m("1.1.2"), "current"},
      {"older patch", m("1.1.1"), "current"},
      {"older major", m("0.9.99"), "current"},
      {"leading zero, newer", m("01.1.3"), "available"},
      {"leading zeros, equal", m("001.01.002"), "current"},
      {"largest part", m("18446744073709551615.0.0"), "available"},
      {"part over 64 bits", m("18446744073709551616.0.0"), "error", "invalid-version"},
      {"two parts", m("1.2"), "error", "invalid-version"},
      {"four parts", m("1.2.3.4"), "error", "invalid-version"},
      {"empty part", m("1..3"), "error", "invalid-version"},
      {"trailing dot", m("1.2.3."), "error", "invalid-version"},
      {"leading v", m("v1.2.3"), "error", "invalid-version"},
      {"suffix", m("1.2.3-beta"), "error", "invalid-version"},
      {"plus sign", m("1.+2.3"), "error", "invalid-version"},
      {"space", m("1.2. 3"), "error", "invalid-version"},
      {"empty version", m(""), "error", "invalid-version"},
      {"name in other case", with_name("1.2.0", "velmora-tt-setup-1.2.0.exe"), "error", "invalid-manifest"},
      {"name of another version", with_name("1.2.0", installer_name("1.2.1")), "error", "invalid-manifest"},
      {"name with a folder", with_name("1.2.0", "../" + installer_name("1.2.0")), "error", "invalid-manifest"},
      {"name without leading zero", with_name("01.2.0", installer_name("1.2.0")), "error", "invalid-manifest"},
      {"size 1023", m("1.2.0", 1023), "error", "invalid-manifest"},
      {"size 1024", m("1.2.0", 1024), "available"},
      {"size 2 GiB", m("1.2.0", 2147483648ULL), "available"},
      {"size 2 GiB + 1", m("1.2.0", 2147483649ULL), "error", "invalid-manifest"},
      {"size 0", m("1.2.0", 0), "error", "invalid-manifest"},
      {"size negative", manifest_text(json_string("1.2.0"), json_string(installer_name("1.2.0")), json_string(kSha), "-4096"),
       "error", "invalid-manifest"},
      {"size with fraction", manifest_text(json_string("1.2.0"), json_string(installer_name("1.2.0")), json_string(kSha), "4096.0"),
       "error", "invalid-manifest"},
      {"size as text", manifest_text(json_string("1.2.0"), json_string(installer_name("1.2.0")), json_string(kSha), "\"4096\""),
       "error", "invalid-manifest"},
      {"sha256 of 63 digits", m("1.2.0", 4096, std::string(63, 'a')), "error", "invalid-manifest"},
      {"sha256 of 65 digits", m("1.2.0", 4096, std::string(65, 'a')), "error", "invalid-manifest"},
      {"sha256 not hexadecimal", m("1.2.0", 4096, std::string(63, 'a') + "g"), "error", "invalid-manifest"},
      {"sha256 upper case", m("1.2.0", 4096, std::string(32, 'A') + std::string(32, 'f')), "available"},
      {"sha256 as number", manifest_text(json_string("1.2.0"), json_string(installer_name("1.2.0")), "12", "4096"), "error",
       "invalid-manifest"},
      {"version as number", manifest_text("1", json_string(installer_name("1")), json_string(kSha), "4096"), "error",
       "invalid-manifest"},
      {"extra keys ignored",
       R"({"notes":"Nowości","version":"1.2.0","installer":{"url":"x","versioned":")" + installer_name("1.2.0") +
           R"(","sha256":")" + kSha + R"(","size":4096}})",
       "available"},
      {"duplicate version",
       R"({"version":"1.2.0","version":"1.2.0","installer":{"versioned":")" + installer_name("1.2.0") +
           R"(","sha256":")" + kSha + R"(","size":4096}})",
       "error", "invalid-manifest"},
      {"duplicate size",
       R"({"version":"1.2.0","installer":{"versioned":")" + installer_name("1.2.0") + R"(","sha256":")" + kSha +
           R"(","size":4096,"size":4096}})",
       "error", "invalid-manifest"},
      {"missing installer", R"({"version":"1.2.0"})", "error", "invalid-manifest"},
      {"missing version",
       R"({"installer":{"versioned":")" + installer_name("1.2.0") + R"(","sha256":")" + kSha + R"(","size":4096}})",
       "error", "invalid-manifest"},
      {"missing sha256", R"({"version":"1.2.0","installer":{"versioned":")" + installer_name("1.2.0") + R"(","size":4096}})",
       "error", "invalid-manifest"},
      {"missing size",
       R"({"version":"1.2.0","installer":{"versioned":")" + installer_name("1.2.0") + R"(","sha256":")" + kSha + R"("}})",
       "error", "invalid-manifest"},
      {"installer not an object", R"({"version":"1.2.0","installer":[]})", "error", "invalid-manifest"},
      {"array", "[" + m("1.2.0") + "]", "error", "invalid-manifest"},
      {"byte-order mark", "\xEF\xBB\xBF" + m("1.2.0"), "error", "invalid-manifest"},
      {"trailing text", m("1.2.0") + "x", "error", "invalid-manifest"},
      {"empty body", "", "error", "invalid-manifest"},
      {"body at the bound", at_bound, "available"},
      {"body over the bound", over_bound, "error", "invalid-manifest"},
  };
}

// Each row gets a fresh updater, so a release or error from the row before cannot leak into the
// next one.
TEST_F(UpdaterTest, ManifestTable) {
  for (const ManifestCase& c : manifest_cases()) {
    SCOPED_TRACE(c.name);
    make_updater();
    serve_manifest(c.body);
    const Json status = check();
    EXPECT_EQ(status["phase"], c.phase) << status.dump();
    // The fixture's running version is 1.1.2. That is why the "equal" row reports "current" and
    // "1.1.3" reports "available".
    EXPECT_EQ(status["currentVersion"], "1.1.2");
    // A check never downloads, so the received count stays zero in every row.
    EXPECT_EQ(status["received"], 0);
    if (c.error) {
      EXPECT_EQ(status["error"], c.error);
      // A failed first check leaves the rest of the initial record.
      EXPECT_EQ(status["version"], nullptr);
      EXPECT_EQ(status["total"], 0);
    } else {
      // Only success rows are parsed here. The "body at the bound" row parses despite its padding
      // because trailing spaces are valid JSON.
      const Json manifest = Json::parse(c.body);
      EXPECT_EQ(status["error"], nullptr);
      EXPECT_EQ(status["version"], manifest["version"]);
      EXPECT_EQ(status["total"], manifest["installer"]["size"]);
    }
    // The record the check returns must match what a later state query reports, so the check keeps
    // no hidden second copy.
    EXPECT_EQ(status, state());
    // A release is held exactly when the phase is "available". An error or "current" row leaves
    // none.
    EXPECT_EQ(updater->release.has_value(), std::string(c.phase) == "available");
  }
}

// The exact text pins both the key order of the status record and its starting values before any
// check.
TEST_F(UpdaterTest, StatusRecordKeysInOrderAndInitialValues) {
  EXPECT_EQ(dump_json(state()),
            R"({"currentVersion":"1.1.2","error":null,"phase":"idle","received":0,"total":0,"version":null})");
}

// A single manifest GET must carry cache-control no-cache and the TLS server name localhost, and
// it must send no user-agent header.
TEST_F(UpdaterTest, ManifestRequestCarriesNoCacheAndTheBase) {
  serve_manifest(manifest_for("1.2.0", kSha, 4096));
  check();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/windows/latest.json");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  EXPECT_EQ(requests[0].server_name, "localhost");
  EXPECT_FALSE(requests[0].header("user-agent").has_value());
}

// Any non-success HTTP status maps to update-network whatever its body, even a body twice the
// manifest limit. A 3xx answer is not followed; its body is judged as a manifest.
TEST_F(UpdaterTest, AnswersOtherThanSuccess) {
  const std::string valid = manifest_for("1.2.0", kSha, 4096);
  struct Case {
    const char* name;
    std::function<TestReply(const TestRequest&)> reply;
    const char* phase;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"404", [](const TestRequest&) { return TestReply::text(404, "missing"); }, "error", "update-network"},
      {"500 with a manifest body", [valid](const TestRequest&) { return TestReply::json(500, valid); }, "error",
       "update-network"},
      {"404 with a body over the bound",
       [](const TestRequest&) { return TestReply::text(404, std::string(kManifestLimit * 2, 'x')); }, "error",
       "update-network"},
      {"dropped connection",
       [](const TestRequest&) {
         // drop closes the connection without any answer.
         TestReply r;
         r.drop = true;
         return r;
       },
       "error", "update-network"},
      {"body cut short",
       [valid](const TestRequest&) {
         TestReply r = TestReply::json(200, valid);
         // The header promises 10 bytes more than are sent, and close then ends the connection, so
         // the body arrives short.
         r.content_length = std::to_string(valid.size() + 10);
         r.close = true;
         return r;
       },
       "error", "update-network"},
      // A redirect is not followed: its body is read as the manifest.
      {"302 not followed",
       [this](const TestRequest&) { return TestReply::redirect(302, server->url("/windows/elsewhere.json", "localhost")); },
       "error", "invalid-manifest"},
      {"302 body read", [valid](const TestRequest&) { return TestReply::json(302, valid); }, "available", nullptr},
      {"304 has no body", [](const TestRequest&) { return TestReply::text(304, ""); }, "error", "invalid-manifest"},
  };
  // This route serves a valid manifest. If the 302 were followed, the row would end "available";
  // "invalid-manifest" shows the redirect body was read instead.
  server->route("/windows/elsewhere.json", [valid](const TestRequest&) { return TestReply::json(200, valid); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_updater();
    server->route("/windows/latest.json", c.reply);
    const std::size_t before = server->requests().size();
    const Json status = check();
    EXPECT_EQ(status["phase"], c.phase) << status.dump();
    EXPECT_EQ(status["error"], c.error ? Json(c.error) : Json(nullptr));
    // Exactly one request per check, so there is no retry and no redirect request.
    EXPECT_EQ(server->requests().size(), before + 1);
  }
}

TEST_F(UpdaterTest, CheckTimeOutIsUpdateNetwork) {
  UpdaterOptions options;
  // The server never answers, so only this 300 ms limit can end the check, and it must end as
  // update-network.
  options.manifest_timeout = std::chrono::milliseconds(300);
  make_updater(options);
  server->route("/windows/latest.json", [](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  const Json status = check();
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["error"], "update-network");
}

// The server's certificate comes from a CA the updater does not trust. The handshake fails before
// any HTTP request is recorded.
TEST_F(UpdaterTest, UntrustedCertificateIsUpdateNetwork) {
  velmora::testing::TestCa other("Other CA");
  server = std::make_unique<HttpTestServer>(
      HttpTestServer::Options{.tls = true, .certificate = other.issue({"localhost"}, {"127.0.0.1"})});
  make_updater();
  serve_manifest(manifest_for("1.2.0", kSha, 4096));
  const Json status = check();
  EXPECT_EQ(status["error"], "update-network");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdaterTest, FailedCheckKeepsThePreviousRecordAndRelease) {
  const std::string bytes = filler_bytes(5000);
  // A first check through offer yields release 1.2.0, so the failing check below has a prior
  // record to keep.
  const Installer installer = offer(bytes);
  serve_manifest("", 503);
  Json status = check();
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["error"], "update-network");
  // After a 503 the version and total from the earlier successful check survive, and only phase
  // and error change.
  EXPECT_EQ(status["version"], "1.2.0");
  EXPECT_EQ(status["total"], installer.size);
  // The release found before is still there to download.
  status = download();
  EXPECT_EQ(status["phase"], "ready") << status.dump();
  EXPECT_EQ(status["error"], nullptr);

  // A later check that finds the running version clears an old error.
  make_updater();
  serve_manifest("{}");
  EXPECT_EQ(check()["error"], "invalid-manifest");
  serve_manifest(manifest_for("1.1.2", kSha, 4096));
  status = check();
  EXPECT_EQ(status["phase"], "current");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_FALSE(updater->release.has_value());
}

// The download stalls at 70000 of 200000 bytes. While it holds the permit, a check or download
// returns the current record unchanged, and install answers update-busy.
TEST_F(UpdaterTest, CommandsWhileAnotherHoldsThePermit) {
  const std::string bytes = filler_bytes(200000);
  offer(bytes);
  TestReply stalled;
  stalled.body = bytes;
  stalled.stall_after = 70000;
  serve_installer(stalled);
  // Runs the download on the fixture's executor. The future yields its final status record once
  // the peer goes away.
  auto running = boost::asio::co_spawn(rt.executor(), download_app_update(*updater), boost::asio::use_future);
  // Polls until the download reaches the stall point, so the commands below meet a download that
  // is known to be in progress.
  ASSERT_TRUE(eventually([&] { return update_status_snapshot(*updater).received == 70000; }));
  const Json during = state();
  EXPECT_EQ(during["phase"], "downloading");

  // Nothing queues behind the download and nothing changes.
  serve_manifest(manifest_for("1.3.0", kSha, 4096));
  const std::size_t requests = server->requests().size();
  EXPECT_EQ(check(), during);
  EXPECT_EQ(download(), during);
  EXPECT_EQ(install(), std::unexpected(std::string("update-busy")));
  // No command sent during the download reached the server, not even the new 1.3.0 manifest.
  EXPECT_EQ(server->requests().size(), requests);
  EXPECT_EQ(updater->release->version, "1.2.0");

  // The peer goes away mid-body: the download ends as a network failure.
  server.reset();
  const Json ended = running.get();
  EXPECT_EQ(ended["phase"], "error");
  EXPECT_EQ(ended["error"], "update-network");
  EXPECT_EQ(ended["received"], 70000);
  EXPECT_EQ(ended["total"], 200000);
  // The interrupted download leaves nothing behind in the updates folder.
  EXPECT_TRUE(fs::is_empty(updates()));
}

}  // namespace
}  // namespace velmora::updater::testing
