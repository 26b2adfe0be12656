/*
 * Checks protect_data and unprotect_data, which seal a string under a 32-byte key file in a key
 * folder and open it again only with the same entropy string and the same key. Sealing creates the
 * folder (0700) and the key (0600) on first use. Opening only reads an existing key and reports
 * no_key when there is none. Each test builds its key folder in a fresh TempDir and seals once so
 * a key exists, then changes bytes, the folder or the key and checks which ProtectErrc comes back.
 */
#include "platform/protect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kEntropy = "nk.vorpilund.mosk-ward.qxe";

// Uses lstat so that a link reports its own mode, not its target's. The 07777 mask keeps the
// permission bits plus setuid, setgid and sticky, so 0600 and 0700 compare exactly.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Protect, SealsWithAFreshNonceAndOpensWithTheSameEntropy) {
  TempDir tmp;
  const fs::path keys = tmp / "keys";
  auto first = protect_data("hunter2 ąę", kEntropy, keys);
  auto second = protect_data("hunter2 ąę", kEntropy, keys);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // Two seals of the same text differ because each draws a new nonce, and neither shows the plain
  // text.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find("hunter2"), std::string::npos);
  // The layout is 1 version byte, a 12-byte nonce, the cipher text and a 16-byte tag. With a UTF-8
  // source, "hunter2 ąę" is 8 ASCII bytes plus 2 two-byte letters, so 12 bytes, giving 1 + 12 + 12
  // + 16 = 41.
  EXPECT_EQ(first->size(), 1 + 12 + std::string("hunter2 ąę").size() + 16);
  EXPECT_EQ(unprotect_data(*first, kEntropy, keys).value(), "hunter2 ąę");
  EXPECT_EQ(unprotect_data(*second, kEntropy, keys).value(), "hunter2 ąę");

  auto empty = protect_data("", kEntropy, keys);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unprotect_data(*empty, kEntropy, keys).value(), "");

  // The key was made on first use, private to the user.
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "key"), 0600u);
  EXPECT_EQ(fs::file_size(keys / "key"), 32u);
  // Exactly one entry is left: the key, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

TEST(Protect, ChangedBytesOtherEntropyOrAnotherKeyDoNotOpen) {
  TempDir tmp;
  const fs::path keys = tmp / "keys";
  const std::string sealed = protect_data("secret", kEntropy, keys).value();

  auto other_entropy = unprotect_data(sealed, "nk.vorpilund.mosk-ward.qxf", keys);
  ASSERT_FALSE(other_entropy);
  EXPECT_EQ(other_entropy.error().code, ProtectErrc::invalid_data);

  // Version byte, nonce, cipher text and tag each guard the whole.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{13}, sealed.size() - 1}) {
    // Offsets 0, 1, 13 and size-1 hit the version byte, the first nonce byte, the first cipher
    // text byte (1 + 12) and the last tag byte. Flipping the low bit of any of them must fail
    // authentication.
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    auto opened = unprotect_data(changed, kEntropy, keys);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().code, ProtectErrc::invalid_data) << at;
  }
  // Sealing an empty string gives 1 + 12 + 16 = 29 bytes, so a 28-byte input is one short of any
  // valid seal. The empty input and the one cut by a single trailing byte must fail the same way.
  for (std::string cut : {std::string(), sealed.substr(0, 28), sealed.substr(0, sealed.size() - 1)}) {
    auto opened = unprotect_data(cut, kEntropy, keys);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ProtectErrc::invalid_data);
  }

  // Another user's key (another key folder) cannot open it.
  const fs::path other_keys = tmp / "other";
  // Sealing under other_keys makes a second, independent key in that folder.
  ASSERT_TRUE(protect_data("x", kEntropy, other_keys));
  auto foreign = unprotect_data(sealed, kEntropy, other_keys);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, ProtectErrc::invalid_data);
}

TEST(Protect, OpeningNeverMakesAKey) {
  TempDir tmp;
  const fs::path keys = tmp / "keys";
  const std::string sealed = protect_data("secret", kEntropy, keys).value();
  fs::remove(keys / "key");
  // Opening after the key file is removed reports no_key and does not create a replacement.
  auto opened = unprotect_data(sealed, kEntropy, keys);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ProtectErrc::no_key);
  EXPECT_FALSE(fs::exists(keys / "key"));

  fs::remove_all(keys);
  opened = unprotect_data(sealed, kEntropy, keys);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ProtectErrc::no_key);
  EXPECT_FALSE(fs::exists(keys));
}

struct SpoilCase {
  std::string name;
  std::function<void(const fs::path& keys)> spoil;
};

// Each spoiled key folder is refused for opening and for sealing alike.
void expect_refused(const std::vector<SpoilCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path keys = tmp / "keys";
    // Sealing first creates a sound key, so each spoil changes exactly one thing before both calls
    // are checked.
    const std::string sealed = protect_data("secret", kEntropy, keys).value();
    c.spoil(keys);
    auto opened = unprotect_data(sealed, kEntropy, keys);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ProtectErrc::key_unsafe);
    auto again = protect_data("secret", kEntropy, keys);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ProtectErrc::key_unsafe);
  }
}

TEST(Protect, KeyFolderOrFileOpenToOthersIsRefused) {
  expect_refused({
      {"key readable by others", [](const fs::path& k) { ::chmod((k / "key").c_str(), 0644); }},
      {"key readable by the group", [](const fs::path& k) { ::chmod((k / "key").c_str(), 0640); }},
      {"folder open to others", [](const fs::path& k) { ::chmod(k.c_str(), 0755); }},
      {"key is a link",
       [](const fs::path& k) {
         // The real key stays intact under another name; only the link standing in its place makes
         // the folder unsafe.
         fs::rename(k / "key", k / "real");
         fs::create_symlink(k / "real", k / "key");
       }},
  });
}

// A key of the wrong size opens nothing, but sealing keeps it aside under a
// name of its own and makes a new key instead of failing for good.
TEST(Protect, AKeyOfTheWrongSizeIsKeptAsideAndReplacedWhenSealing) {
  const std::vector<std::pair<std::string, std::string>> spoiled = {
      {"one byte too many", std::string(33, 'k')}, {"one byte short", std::string(31, 'k')}, {"empty", ""}};
  for (const auto& [name, bytes] : spoiled) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path keys = tmp / "keys";
    // old_sealed is made under the sound 32-byte key before that key is overwritten.
    const std::string old_sealed = protect_data("old", kEntropy, keys).value();
    {
      std::ofstream out(keys / "key", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    auto opened = unprotect_data(old_sealed, kEntropy, keys);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ProtectErrc::key_unsafe);

    std::string kept_as;
    // kept_as receives the file name that the spoiled key was moved to.
    auto sealed = protect_data("new", kEntropy, keys, &kept_as);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(unprotect_data(*sealed, kEntropy, keys).value_or("?"), "new");
    EXPECT_EQ(fs::file_size(keys / "key"), 32u);
    EXPECT_EQ(mode_of(keys / "key"), 0600u);

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(keys)) {
      if (e.path().filename() != "key") kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("key.damaged-")) << kept[0];
    EXPECT_EQ(velmora::testing::read_file(kept[0]), bytes);
    EXPECT_EQ(kept_as, kept[0].filename().string());
    // Sealed under the old key: it stays unreadable.
    EXPECT_FALSE(unprotect_data(old_sealed, kEntropy, keys));
  }
}

TEST(Protect, KeyTemporaryFilesLeftByAKilledCreationAreRemoved) {
  TempDir tmp;
  const fs::path keys = tmp / "keys";
  const std::string sealed = protect_data("secret", kEntropy, keys).value();
  for (const char* name : {"key.0123456789abcdef.tmp", "key.fedcba9876543210.tmp", "notes.0123456789abcdef.tmp",
                           "key.0123.tmp"}) {
    std::ofstream(keys / name) << "partial";
  }
  fs::create_directory(keys / "key.aaaaaaaaaaaaaaaa.tmp");
  // Only the two regular files named "key." plus sixteen hex digits plus ".tmp" are removed.
  // Another prefix, four digits or a folder of that name stay, and the key itself stays usable.
  EXPECT_EQ(remove_key_temp_files(keys), 2u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(keys)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"key", "notes.0123456789abcdef.tmp", "key.0123.tmp",
                                         "key.aaaaaaaaaaaaaaaa.tmp"}));
  EXPECT_EQ(unprotect_data(sealed, kEntropy, keys).value(), "secret");
  // A missing folder counts as zero files removed rather than an error.
  EXPECT_EQ(remove_key_temp_files(tmp / "missing"), 0u);
}

TEST(Protect, KeyFolderOrFileOfAnotherUserIsRefused) {
  // Changing a file's owner to another uid needs root, so without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  expect_refused({
      {"key owned by another user", [](const fs::path& k) { ASSERT_EQ(::chown((k / "key").c_str(), 65534, 65534), 0); }},
      {"folder owned by another user", [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0); }},
  });
}

TEST(Protect, DefaultKeyFolderIsUnderTheConfigurationHome) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
  EXPECT_EQ(default_protect_key_dir(), tmp / "config" / "velmora-protect");
  const std::string sealed = protect_data("secret", kEntropy).value();
  // Sealing also created the configuration home itself with mode 0700, not only the key folder
  // inside it.
  EXPECT_EQ(mode_of(tmp / "config"), 0700u);
  EXPECT_EQ(mode_of(tmp / "config" / "velmora-protect" / "key"), 0600u);
  EXPECT_EQ(unprotect_data(sealed, kEntropy).value(), "secret");
}

TEST(Protect, ProcessesMakingTheKeyAtOnceAgreeOnOne) {
  TempDir tmp;
  const fs::path keys = tmp / "keys";
  std::vector<std::string> sealed(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // value_or("") turns a failed seal into an empty string, which cannot open, so any thread that
    // lost the race fails the check below.
    threads.emplace_back([&, i] { sealed[i] = protect_data("same", kEntropy, keys).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) EXPECT_EQ(unprotect_data(s, kEntropy, keys).value_or("?"), "same");
  // One entry remains: all six threads agreed on a single key and left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::platform
