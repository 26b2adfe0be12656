// Installer downloads from a loopback TLS update service.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/file_faults.hpp"
#include "support/files.hpp"
#include "support/update_peer.hpp"

namespace velmora::updater::testing {
namespace {

// Returns the permission bits of `path` as the support helper reads them, so they can be compared
// with octal literals such as 0700.
unsigned mode_of(const fs::path& path) {
  return velmora::testing::file_mode(path);
}

// Lists the entry names in `dir` in sorted order, so a test can compare them with a fixed vector.
// The error_code overload means a missing folder gives an empty list instead of throwing, and the
// failure tests rely on that when they check that nothing was left behind.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A full successful download: this checks the status record, the finished file's name, content and
// modes, the updater's ready record and the requests the server saw.
TEST_F(UpdaterTest, DownloadStoresExactlyTheVerifiedBytes) {
  const std::string bytes = filler_bytes(300001);
  const Installer installer = offer(bytes);
  const Json status = download();
  EXPECT_EQ(dump_json(status), R"({"currentVersion":"1.1.2","error":null,"phase":"ready","received":300001,)"
                               R"("total":300001,"version":"1.2.0"})");
  // The finished name is the first 16 characters of the digest, a hyphen, then the installer name,
  // for example "<16 hex chars>-Velmora-TT-Setup-1.2.0.exe".
  const fs::path finished = updates() / (installer.sha256.substr(0, 16) + "-Velmora-TT-Setup-1.2.0.exe");
  // Exactly one entry is in the folder, so no .part file is left beside the finished installer.
  EXPECT_EQ(folder_names(updates()), std::vector<std::string>{finished.filename().string()});
  EXPECT_EQ(read_file(finished), bytes);
  // The updates folder is owner-only (0700), and the installer is owner read and write only
  // (0600).
  EXPECT_EQ(mode_of(updates()), 0700u);
  EXPECT_EQ(mode_of(finished), 0600u);  // executable only right before launch
  ASSERT_TRUE(updater->ready.has_value());
  EXPECT_EQ(updater->ready->path, finished);
  EXPECT_EQ(updater->ready->release.installer, installer);
  const auto requests = server->requests();
  // The second request is the installer fetch, and it is sent without a cache-control header.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/windows/Velmora-TT-Setup-1.2.0.exe");
  EXPECT_FALSE(requests[1].header("cache-control").has_value());
}

// A body sent in chunks with no Content-Length, checked against a manifest digest in upper case,
// still ends ready.
TEST_F(UpdaterTest, ChunkedBodyWithoutLengthAndUpperCaseDigest) {
  const std::string bytes = filler_bytes(150000, 7);
  std::string sha = sha256_hex(bytes);
  // Upper-casing the digest shows the comparison ignores case, and the finished name below uses
  // the upper-case prefix as written.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_manifest(manifest_for("1.2.0", sha, bytes.size()));
  TestReply reply;
  reply.framing = TestReply::Framing::chunked;
  // The chunks are 1, 70000 and 79999 bytes (150000 - 70001), so the boundaries fall on uneven
  // offsets.
  reply.chunks = {bytes.substr(0, 1), bytes.substr(1, 70000), bytes.substr(70001)};
  serve_installer(reply);
  ASSERT_EQ(check()["phase"], "available");
  const Json status = download();
  EXPECT_EQ(status["phase"], "ready") << status.dump();
  const fs::path finished = updates() / (sha.substr(0, 16) + "-Velmora-TT-Setup-1.2.0.exe");
  EXPECT_EQ(read_file(finished), bytes);
  EXPECT_EQ(folder_names(updates()).size(), 1u);
}

// Each bad or failed reply must end in an error status, with no part file, no ready record and the
// release kept, so that a plain retry succeeds.
TEST_F(UpdaterTest, DownloadFailuresLeaveNoPartFile) {
  const std::string bytes = filler_bytes(100000, 3);
  const std::string sha = sha256_hex(bytes);
  struct Case {
    const char* name;
    TestReply reply;
    const char* error;
    // The count the record keeps; nothing where it depends on how TLS split
    // the body (at most the size then).
    std::optional<std::uint64_t> received;
  };
  // Splits the body into a 60000-byte chunk and the rest; for bytes + "x" that is 60000 and 40001.
  auto chunked = [](std::string body) {
    TestReply r;
    r.framing = TestReply::Framing::chunked;
    r.chunks = {body.substr(0, 60000), body.substr(60000)};
    return r;
  };
  // Sends `body` while declaring `declared` as its Content-Length, then closes the connection.
  auto with_length = [](std::string body, std::string declared) {
    TestReply r;
    r.body = std::move(body);
    r.content_length = std::move(declared);
    r.close = true;
    return r;
  };
  TestReply until_close;
  until_close.framing = TestReply::Framing::until_close;
  until_close.body = bytes + "x";
  // This body has the right length but different content, so only the digest check can reject it.
  TestReply wrong = TestReply::text(200, filler_bytes(100000, 4));
  // The short chunked body counts 99999 because every byte arrived before the size check failed.
  // The wrong digest counts the full 100000 because only the hash failed. The remaining cases
  // expect a count of 0.
  std::vector<Case> cases = {
      {"one byte too many, chunked", chunked(bytes + "x"), "installer-size", std::nullopt},
      {"one byte too many, until close", until_close, "installer-size", std::nullopt},
      {"one byte short, chunked", chunked(bytes.substr(1)), "installer-size", 99999},
      {"declared length one more", with_length(bytes, std::to_string(bytes.size() + 1)), "installer-size", 0},
      {"declared length one less", with_length(bytes, std::to_string(bytes.size() - 1)), "installer-size", 0},
      {"wrong digest", wrong, "installer-integrity", 100000},
      {"not found", TestReply::text(404, "no"), "update-network", 0},
      {"server error", TestReply::text(503, "busy"), "update-network", 0},
  };
  // With drop set, the connection is closed before any response head is sent.
  TestReply dropped;
  dropped.drop = true;
  cases.push_back({"dropped before the head", dropped, "update-network", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty updates folder and a fresh updater, so no state carries over
    // from an earlier case.
    fs::remove_all(updates());
    make_updater();
    serve_manifest(manifest_for("1.2.0", sha, bytes.size()));
    serve_installer(c.reply);
    ASSERT_EQ(check()["phase"], "available");
    const Json status = download();
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["version"], "1.2.0");
    // total stays the manifest's size even when the server declared another length.
    EXPECT_EQ(status["total"], bytes.size());
    if (c.received) {
      EXPECT_EQ(status["received"], *c.received);
    } else {
      EXPECT_LE(status["received"].get<std::uint64_t>(), bytes.size());
    }
    // gtest evaluates the streamed message only when the check fails, so front() is called only on
    // a non-empty list and names the leftover entry.
    EXPECT_TRUE(folder_names(updates()).empty()) << folder_names(updates()).front();
    EXPECT_FALSE(updater->ready.has_value());
    // The release stays: the download can simply be tried again.
    serve_installer(TestReply::text(200, bytes, "application/octet-stream"));
    // The retry uses the same updater without a new check, which shows the failed download kept
    // the release.
    EXPECT_EQ(download()["phase"], "ready");
  }
}

// The server stops after 50000 of 100000 bytes. The 500 ms total_timeout must end the download as
// update-network and remove the part file.
TEST_F(UpdaterTest, StallIsCutByTheDeadline) {
  UpdaterOptions options;
  options.total_timeout = std::chrono::milliseconds(500);
  make_updater(options);
  const std::string bytes = filler_bytes(100000, 5);
  offer(bytes);
  TestReply stalled;
  stalled.body = bytes;
  stalled.stall_after = 50000;
  serve_installer(stalled);
  const Json status = download();
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["error"], "update-network");
  EXPECT_TRUE(folder_names(updates()).empty());
}

TEST_F(UpdaterTest, ProgressIsVisibleWhileTheBodyArrives) {
  const std::string bytes = filler_bytes(400000, 6);
  offer(bytes);
  TestReply slow;
  slow.body = bytes;
  slow.stall_after = 250000;
  serve_installer(slow);
  // Runs the download as a coroutine on the test runtime, so the test can read the state while the
  // body is stalled.
  auto running = boost::asio::co_spawn(rt.executor(), download_app_update(*updater), boost::asio::use_future);
  // Waits until exactly the 250000 bytes sent before the stall have been counted.
  ASSERT_TRUE(eventually([&] { return update_status_snapshot(*updater).received == 250000; }));
  const Json during = state();
  EXPECT_EQ(during["phase"], "downloading");
  EXPECT_EQ(during["total"], 400000);
  EXPECT_EQ(during["version"], "1.2.0");
  // While the body is on its way the file in progress exists under its .part name.
  const Installer installer = updater->release->installer;
  EXPECT_EQ(folder_names(updates()), std::vector<std::string>{part_file_name(installer)});
  EXPECT_EQ(part_file_name(installer), installer.sha256.substr(0, 16) + "-Velmora-TT-Setup-1.2.0.part");
  // Destroying the server ends the stalled connection, so the running download finishes with
  // update-network and removes its part file.
  server.reset();
  EXPECT_EQ(running.get()["error"], "update-network");
  EXPECT_TRUE(folder_names(updates()).empty());
}

TEST_F(UpdaterTest, DownloadWithoutCheckIsCheckRequired) {
  const Json status = download();
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["error"], "check-required");
  EXPECT_EQ(status["version"], nullptr);
  EXPECT_TRUE(server->requests().empty());
  // Without a known release, no request is sent and the updates folder is never created.
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(UpdaterTest, UpdatesFolderThatCannotBeMadeIsUpdateWrite) {
  offer(filler_bytes(2000));
  fs::create_directories(profile());
  // A regular file sitting at the updates path makes creating the folder fail.
  std::ofstream(updates()) << "a file where the folder goes";
  const Json status = download();
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["error"], "update-write");
}

// Each file step of a download failing in turn (the folder and its mode, the part
// file's open, its writes, its sync, the rename to the finished name): the
// download ends in update-write, leaves nothing in the updates folder and
// can be tried again.
TEST_F(UpdaterTest, AFailedFileStepIsUpdateWriteAndLeavesNothing) {
  using velmora::testing::FileCall;
  const std::string bytes = filler_bytes(100000, 5);
  const std::string sha = sha256_hex(bytes);
  // Every injected failure uses the no-space-on-device error.
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  for (FileCall kind :
       {FileCall::make_folder, FileCall::mode, FileCall::open_write, FileCall::write, FileCall::sync_file,
        FileCall::rename}) {
    // From its use here: `turn` wraps the download, and `turn.failed()` tells whether a fault was
    // injected in that run. A run without a fault must end ready. The returned count must be at
    // least one for each kind, so each listed call is made at least once by a download.
    const int failed = velmora::testing::fail_each_call_in_turn(kind, full, [&](velmora::testing::FaultTurn& turn) {
      fs::remove_all(updates());
      make_updater();
      serve_manifest(manifest_for("1.2.0", sha, bytes.size()));
      serve_installer(TestReply::text(200, bytes, "application/octet-stream"));
      ASSERT_EQ(check()["phase"], "available");
      const Json status = turn([&] { return download(); });
      if (!turn.failed()) {
        EXPECT_EQ(status["phase"], "ready") << status.dump();
        return;
      }
      EXPECT_EQ(status["phase"], "error");
      EXPECT_EQ(status["error"], "update-write");
      EXPECT_TRUE(folder_names(updates()).empty()) << folder_names(updates()).front();
      EXPECT_FALSE(updater->ready.has_value());
      // The retry needs no new check and must write the exact bytes under the finished name.
      EXPECT_EQ(download()["phase"], "ready");
      EXPECT_EQ(read_file(updates() / installer_file_name(updater->ready->release.installer)), bytes);
    });
    EXPECT_GE(failed, 1) << velmora::testing::file_call_name(kind);
  }
}

// Once an installer is ready, check and download return the ready status unchanged and send no
// request, even though the manifest now offers 1.3.0.
TEST_F(UpdaterTest, ReadyInstallerFreezesChecksAndDownloads) {
  const std::string bytes = filler_bytes(3000);
  offer(bytes);
  const Json ready = download();
  ASSERT_EQ(ready["phase"], "ready");
  // A 64-character digest of the right length, for a release that must never be fetched.
  serve_manifest(manifest_for("1.3.0", std::string(64, 'b'), 5000));
  const std::size_t requests = server->requests().size();
  EXPECT_EQ(check(), ready);
  EXPECT_EQ(download(), ready);
  EXPECT_EQ(server->requests().size(), requests);
}

// A stale file under the same finished name is overwritten, and another version's finished file is
// left untouched.
TEST_F(UpdaterTest, NewDownloadReplacesItsFinishedFileAndKeepsOthers) {
  fs::create_directories(updates());
  std::ofstream(updates() / "0000000000000000-Velmora-TT-Setup-1.1.9.exe") << "old";
  const std::string bytes = filler_bytes(4000);
  const Installer installer = offer(bytes);
  std::ofstream(updates() / installer_file_name(installer)) << "stale bytes of an earlier attempt";
  ASSERT_EQ(download()["phase"], "ready");
  EXPECT_EQ(read_file(updates() / installer_file_name(installer)), bytes);
  EXPECT_EQ(read_file(updates() / "0000000000000000-Velmora-TT-Setup-1.1.9.exe"), "old");
}

}  // namespace
}  // namespace velmora::updater::testing
