// Verification and launch of a downloaded installer.

#include "support/files.hpp"
#include "support/update_peer.hpp"

namespace velmora::updater::testing {
namespace {

using Result = std::expected<void, std::string>;

// Builds the error Result carrying `code`, to compare with what install() returns.
Result failed(std::string_view code) { return Result(std::unexpect, std::string(code)); }

// Fixture that adds a way to bring the updater to the ready phase.
class InstallTest : public UpdaterTest {
 protected:
  // Offers and downloads `bytes`; the path of the finished file.
  fs::path ready_installer(const std::string& bytes) {
    const Installer installer = offer(bytes);
    EXPECT_EQ(download()["phase"], "ready");
    return updates() / installer_file_name(installer);
  }
};

// A verified ready installer is started with three arguments and null standard streams, made
// executable (0700), and the phase moves to installing.
TEST_F(InstallTest, StartsTheVerifiedInstallerSilently) {
  const fs::path record = dir.path() / "args.txt";
  const fs::path path = ready_installer(fake_installer(record));
  ASSERT_EQ(install(), Result{});
  EXPECT_EQ(state()["phase"], "installing");
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  // The fake installer writes its arguments one per line, followed by where each of its three
  // standard streams points.
  EXPECT_EQ(read_file(record), "--updated\n/S\n--force-run\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(velmora::testing::file_mode(path), 0700u);
  // Once installing, nothing starts a second installer.
  EXPECT_EQ(install(), failed("update-busy"));
  EXPECT_EQ(state()["phase"], "installing");
}

// A ready file that cannot be executed fails with installer-launch and leaves the status exactly
// as it was.
TEST_F(InstallTest, FileThatIsNoProgramIsInstallerLaunchAndStaysReady) {
  ready_installer(filler_bytes(5000));
  const Json before = state();
  EXPECT_EQ(install(), failed("installer-launch"));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(before["phase"], "ready");
  // The ready installer is kept: the command can be repeated.
  EXPECT_EQ(install(), failed("installer-launch"));
}

// Any change to the file after download stops install before launch. The error goes into the
// status, the ready record is dropped, and the file is never made executable or run.
TEST_F(InstallTest, FileChangedAfterDownloadIsNeverStarted) {
  const fs::path record = dir.path() / "args.txt";
  const std::string script = fake_installer(record);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "installer-missing"},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "installer-missing"},
      {"one byte changed",
       [&](const fs::path& p) {
         std::string changed = script;
         // Replaces the last byte and keeps the size, so only the digest check can notice the
         // change.
         changed.back() = '#';
         std::ofstream(p, std::ios::binary | std::ios::trunc) << changed;
       },
       "installer-integrity"},
      {"one byte added", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "x"; },
       "installer-size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_updater();
    const fs::path path = ready_installer(script);
    c.change(path);
    EXPECT_EQ(install(), failed(c.error));
    const Json status = state();
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["version"], "1.2.0");
    // The failure dropped the ready installer, so a second install asks for a download and leaves
    // the status unchanged.
    EXPECT_EQ(install(), failed("download-required"));
    EXPECT_EQ(state(), status);
    // The file is left where it is, and was not made executable.
    if (auto st = platform::entry_status(path, true); st && st->kind == platform::EntryKind::regular) {
      EXPECT_EQ(st->mode & 0111, 0u);
    }
    std::error_code ec;
    // The error_code overload keeps the deleted case from throwing.
    fs::remove_all(path, ec);
  }
  // The record was never written, so the fake installer ran in no case.
  EXPECT_FALSE(fs::exists(record));
}

// Install needs a finished download. Neither the idle phase nor an offered but undownloaded
// release is enough, and the phase is left as it was.
TEST_F(InstallTest, NothingDownloadedIsDownloadRequired) {
  EXPECT_EQ(install(), failed("download-required"));
  EXPECT_EQ(state()["phase"], "idle");
  offer(filler_bytes(2000));
  EXPECT_EQ(install(), failed("download-required"));
  EXPECT_EQ(state()["phase"], "available");
}

// Calls verify_installer_file directly. The digest matches regardless of case; a wrong size gives
// kInstallerSize, a wrong digest with the right size gives kInstallerIntegrity, and an absent file
// gives kInstallerMissing.
TEST(InstallerFile, VerificationCodes) {
  TempDir dir;
  const std::string bytes = filler_bytes(200000);
  const fs::path path = dir / "installer.exe";
  std::ofstream(path, std::ios::binary) << bytes;
  Installer installer{installer_name("1.2.0"), sha256_hex(bytes), bytes.size()};
  EXPECT_TRUE(verify_installer_file(path, installer));
  for (char& c : installer.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_installer_file(path, installer));
  installer.size += 1;
  EXPECT_EQ(verify_installer_file(path, installer), std::unexpected(kInstallerSize));
  installer.size -= 1;
  // Flips character 10 between '0' and '1', so the digest differs whatever that character was.
  installer.sha256[10] = installer.sha256[10] == '0' ? '1' : '0';
  EXPECT_EQ(verify_installer_file(path, installer), std::unexpected(kInstallerIntegrity));
  EXPECT_EQ(verify_installer_file(dir / "missing.exe", installer), std::unexpected(kInstallerMissing));
}

}  // namespace
}  // namespace velmora::updater::testing
