// The Linux platform layer's own cases: process groups and sessions as the
// system has them, and a confined folder against links, /proc and a FIFO.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/file_ops.hpp"
#include "platform/process.hpp"
#include "support/piped_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

// The group a child leads is the one its id names, so the group can be
// signalled whole.
TEST(LinuxProcess, AChildOfItsOwnGroupLeadsIt) {
  for (bool ended_with_us : {false, true}) {
    SCOPED_TRACE(ended_with_us);
    SpawnOptions o;
    o.new_process_group = true;
    o.kill_with_parent = ended_with_us;
    testing::PipedProcess child;  // waits on its input
    ASSERT_EQ(child.start({VELMORA_PLATFORM_CHILD, "wait"}, std::nullopt, o), "");
    const auto pid = static_cast<pid_t>(child.process().pid());
    // The group is made before the program runs: its id is there at once.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    EXPECT_TRUE(child.process().kill_group());
    EXPECT_EQ(child.process().wait().signal, SIGKILL);
  }
}

// A session of its own: out of our session and process group (no terminal
// signal of ours reaches it), and the group can still be signalled whole.
TEST(LinuxProcess, OwnSessionLeavesOurs) {
  for (bool ended_with_us : {false, true}) {
    SCOPED_TRACE(ended_with_us);
    SpawnOptions o;
    o.new_session = true;
    o.kill_with_parent = ended_with_us;
    testing::PipedProcess child;  // waits on its input
    ASSERT_EQ(child.start({VELMORA_PLATFORM_CHILD, "wait"}, std::nullopt, o), "");
    const auto pid = static_cast<pid_t>(child.process().pid());
    // Both paths return only after the child has exec'd, so the session exists.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_TRUE(child.process().kill_group());
    EXPECT_EQ(child.process().wait().signal, SIGKILL);
  }
}

// What an open gave: the file's bytes, or the error's condition.
std::string opened_text(const ConfinedFolder& folder, const std::filesystem::path& name) {
  auto fd = folder.open(name);
  if (!fd) return "error: " + std::make_error_condition(static_cast<std::errc>(fd.error().value())).message();
  auto st = entry_status(fd->get());
  if (!st) return "no status";
  if (st->kind == EntryKind::folder) return "folder";
  if (st->kind != EntryKind::regular) return "other";
  return read_exact_at(fd->get(), static_cast<std::size_t>(st->size), 0).value_or("unreadable");
}

// A confined folder opens what lies inside it once every link is resolved,
// whatever the links on the way, and nothing outside it.
TEST(ConfinedFolder, OpensWhatLiesInsideOnly) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto web = dir / "res" / "web-client";
  fs::create_directories(web / "sub");
  std::ofstream(web / "app.js") << "inside";
  std::ofstream(web / "sub" / "x.js") << "deeper";
  std::ofstream(dir / "res" / "secret.txt") << "outside";
  fs::create_symlink(dir / "res" / "secret.txt", web / "passwd.txt");        // out, absolute
  fs::create_symlink("../secret.txt", web / "relative-out.txt");            // out, relative
  fs::create_directory_symlink(dir / "res", web / "linked");                 // a folder out
  fs::create_symlink(web / "app.js", web / "same.js");                      // in, absolute
  fs::create_symlink("../app.js", web / "sub" / "up.js");                    // in, through ".."
  fs::create_symlink("/proc/self/root" + (dir / "res" / "secret.txt").string(), web / "proc.txt");
  fs::create_symlink("loop", web / "loop");
  ASSERT_EQ(::mkfifo((web / "pipe").c_str(), 0600), 0);
  const std::string missing = "error: " + std::make_error_condition(std::errc::no_such_file_or_directory).message();
  const std::string outside = "error: " + std::make_error_condition(std::errc::cross_device_link).message();
  const std::string loop = "error: " + std::make_error_condition(std::errc::too_many_symbolic_link_levels).message();
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"app.js", "inside"},
      {"sub/x.js", "deeper"},
      {"sub", "folder"},
      {"missing.js", missing},
      {"sub/missing.js", missing},
      {"passwd.txt", outside},
      {"relative-out.txt", outside},
      {"linked/secret.txt", outside},
      {"linked", outside},
      {"linked/web-client/app.js", "inside"},  // out and back in
      {"same.js", "inside"},
      {"sub/up.js", "inside"},
      {"proc.txt", outside},
      {"loop", loop},
      {"pipe", "other"},  // opened at once, without a writer
  };
  // The same folder answers every case, the first one finding it.
  ConfinedFolder folder(web);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opened_text(folder, c.name), c.expected);
  }
}

// A folder that is not there yet is found by the first open that finds it.
TEST(ConfinedFolder, AMissingFolderIsLookedForAgain) {
  testing::TempDir dir;
  ConfinedFolder folder(dir / "later");
  EXPECT_FALSE(folder.open("app.js").has_value());
  std::filesystem::create_directories(dir / "later");
  std::ofstream(dir / "later" / "app.js") << "now";
  EXPECT_EQ(opened_text(folder, "app.js"), "now");
}

}  // namespace
}  // namespace velmora::platform
