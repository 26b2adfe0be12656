// Version rules and installer file names.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "native/updater/updater.hpp"

namespace velmora::updater {
namespace {

// parse_version accepts exactly three dot-separated decimal numbers, allowing leading zeros, with
// each number fitting in 64 bits; the results compare numerically.
TEST(ParseVersion, ReadsThreeNumbers) {
  EXPECT_EQ(parse_version("1.1.2"), (Version{1, 1, 2}));
  EXPECT_EQ(parse_version("01.001.0"), (Version{1, 1, 0}));
  EXPECT_EQ(parse_version("18446744073709551615.0.7"), (Version{18446744073709551615ULL, 0, 7}));
  // 1.1.10 ranks above 1.1.2, which shows the parts compare as numbers, not as text.
  EXPECT_LT(*parse_version("1.1.2"), *parse_version("1.1.10"));
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
  // Rejected inputs: wrong part counts, empty parts, prefixes and suffixes, signs, surrounding
  // spaces, hex, a value one past 2^64-1, and a full-width digit.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "v1.2.3", "1.2.3-beta", "+1.2.3",
                          "1.-2.3", " 1.2.3", "1.2.3 ", "1.2.0x1", "1.2.18446744073709551616", "１.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_version(bad), std::unexpected(kInvalidVersion));
  }
}

// The name prefix keeps the digest's first 16 characters as written, with no case change.
TEST(InstallerNames, HashPrefixAsWrittenAndPartExtension) {
  const Installer installer{"Velmora-TT-Setup-1.2.0.exe", "0123456789ABCDEF" + std::string(48, 'a'), 4096};
  EXPECT_EQ(installer_file_name(installer), "0123456789ABCDEF-Velmora-TT-Setup-1.2.0.exe");
  EXPECT_EQ(part_file_name(installer), "0123456789ABCDEF-Velmora-TT-Setup-1.2.0.part");
}

// new_updater refuses any base that is not https or lacks a trailing slash. An accepted base puts
// updates under the profile folder and sets timeouts of 15 s to connect, 600 s in total and 30 s
// for the manifest.
TEST(NewUpdater, RefusesABaseThatIsNotHttps) {
  boost::asio::io_context io;
  for (const char* base : {"http://updates.example/windows/", "https://updates.example/windows", "updates/", ""}) {
    SCOPED_TRACE(base);
    EXPECT_FALSE(new_updater(io.get_executor(), "/nonexistent", base));
  }
  auto made = new_updater(io.get_executor(), "/profile", "https://updates.example/windows/");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->updates_dir(), "/profile/updates");
  EXPECT_EQ((*made)->options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ((*made)->options().total_timeout, std::chrono::seconds(600));
  EXPECT_EQ((*made)->options().manifest_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velmora::updater
