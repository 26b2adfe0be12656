// The user data document on Windows, where another program (a virus
// scanner, an indexer, a backup tool) may hold it open without sharing it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "native/lines/lines.hpp"
#include "native/store/store_fixture.hpp"
#include "native/store/user_data.hpp"
#include "platform/files.hpp"
#include "support/files.hpp"
#include "support/held_file_win.hpp"
#include "support/lines_seen.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

// A save while the document is held: it waits, gives up, names the document
// it could not read for its backup, once, as in use, and leaves it whole
// with nothing beside it.
TEST(UserDataOnWindows, ADocumentHeldByAnotherProgramIsNamedWhenItsSaveGivesUp) {
  const testing::BusyWait wait(std::chrono::milliseconds(300));
  StoreProfile p;
  auto save = [&](const Json& values) { return p.rt.block_on(save_user_data(*p.store, values)); };
  const fs::path document = p.dir / std::string(kUserDataFileName);
  ASSERT_TRUE(save(Json{{"velq-a", "1"}}));
  const std::string before = testing::read_file(document);
  testing::HeldFile other(document);
  ASSERT_TRUE(other.held());
  testing::LinesSeen seen;
  EXPECT_FALSE(save(Json{{"velq-a", "2"}}));
  const std::string in_use = lines::file_failure_text(document, std::make_error_code(std::errc::device_or_resource_busy));
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"Velmora TT Nevri: dane aplikacji: nie mo\u017cna skopiowa\u0107 "
                                                   "dokumentu do kopii zapasowych: " +
                                                   in_use});
  other.let_go();
  EXPECT_EQ(testing::read_file(document), before);
  EXPECT_EQ(p.names_in(p.dir.path()),
            (std::set<std::string>{std::string(kUserDataFileName), std::string(kUserBackupsFolderName)}));
  EXPECT_TRUE(p.names_in(p.dir / std::string(kUserBackupsFolderName)).empty());
}

}  // namespace
}  // namespace velmora::store
