// Links on Windows: the address reaches the program that opens it (explorer.exe
// in the program; the stand-in here, which records how it was started) as one
// argument, whole, on a command line no parser splits or reads as a switch.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/open_external.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8_of(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The lines of the stand-in's record up to its standard handles: its arguments.
std::vector<std::string> recorded_arguments(const std::string& record) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < record.size()) {
    const auto end = record.find('\n', start);
    const std::string line = record.substr(start, end - start);
    if (line.starts_with("std0 ")) break;
    args.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

TEST(WindowsLinks, TheAddressIsOneWholeArgumentOfTheOpener) {
  struct Case {
    std::string url;
    std::string argument;  // as the opener receives it
  };
  const std::vector<Case> cases = {
      {"https://velmoratt.app/pomoc?tab=obs&lang=pl", "https://velmoratt.app/pomoc?tab=obs&lang=pl"},
      // A comma would split explorer's own list of arguments; quoted, it stays.
      {"https://example.com/a,b/c;d?x=1,2", "https://example.com/a,b/c;d?x=1,2"},
      // What no address holds as it is, and what would end the argument.
      {"https://example.com/a b?q=\"x\" /select", "https://example.com/a%20b?q=%22x%22%20/select"},
      {"https://example.com/end\\", "https://example.com/end%5C"},
      {"mailto:ola@example.com?subject=Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105\t",
       "mailto:ola@example.com?subject=Za\u017c\u00f3\u0142\u0107%20g\u0119\u015bl\u0105%09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testing::TempDir dir;
    const fs::path record = dir / "started.txt";
    const fs::path line = dir / "command-line.txt";
    testing::ScopedEnv record_env("VELMORA_STANDIN_RECORD", utf8_of(record));
    testing::ScopedEnv line_env("VELMORA_STANDIN_COMMAND_LINE", utf8_of(line));
    std::vector<OpenFailure> reports;
    open_external(c.url, VELMORA_STANDIN_EXE, [&](const OpenFailure& r) { reports.push_back(r); });
    // Under wine the file can be named before it can be opened: wait until it reads.
    std::string recorded;
    ASSERT_TRUE(testing::eventually([&] {
      recorded = testing::try_read_file(record).value_or("");
      return !recorded.empty();
    }));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(recorded_arguments(recorded), std::vector<std::string>{c.argument});
    // On the command line itself the address stands quoted, after the program.
    const std::string whole = testing::read_file(line);
    EXPECT_TRUE(whole.ends_with(" \"" + c.argument + "\"") || whole.ends_with(" " + c.argument)) << whole;
    if (c.argument.find(',') != std::string::npos) {
      EXPECT_TRUE(whole.ends_with(" \"" + c.argument + "\"")) << whole;
    }
  }
}

// Nothing that does not begin with its scheme is handed over: explorer.exe
// would read "/root,C:\" or "-x" as its own switches.
TEST(WindowsLinks, WhatIsNoAddressStartsNothing) {
  for (const std::string url : {"/select,C:\\Windows", "-h", ":x", "1https://example.com", ""}) {
    SCOPED_TRACE(url);
    testing::TempDir dir;
    const fs::path record = dir / "started.txt";
    testing::ScopedEnv record_env("VELMORA_STANDIN_RECORD", utf8_of(record));
    std::vector<OpenFailure> reports;
    open_external(url, VELMORA_STANDIN_EXE, [&](const OpenFailure& r) { reports.push_back(r); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, OpenFailure::Kind::not_an_address);
    EXPECT_FALSE(fs::exists(record));
  }
}

// An opener that cannot be started is reported with the system's text.
TEST(WindowsLinks, AnOpenerThatCannotStartIsSaid) {
  testing::TempDir dir;
  std::vector<OpenFailure> reports;
  open_external("https://example.com/", utf8_of(dir / "no-such-opener.exe"),
                [&](const OpenFailure& r) { reports.push_back(r); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, OpenFailure::Kind::not_started);
  EXPECT_TRUE(reports[0].program.ends_with("no-such-opener.exe")) << reports[0].program;
  EXPECT_FALSE(reports[0].system_error.empty());
}

}  // namespace
}  // namespace velmora::platform
