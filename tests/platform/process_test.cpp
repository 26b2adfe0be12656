#include "platform/process.hpp"

#include "platform/open_external.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velmora::platform {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Case {
  const char* name;
  bool kill_with_parent;
};

class SpawnPaths : public ::testing::TestWithParam<Case> {};

// Both ways of starting a child hand over exactly the mapped descriptors.
TEST_P(SpawnPaths, MappedDescriptorsOnlyAndExitCode) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A descriptor of ours without close-on-exec must not leak into the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; exit 7"};
  o.descriptors = {{1, out[1]}};
  o.null_stdio = true;
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  ::close(out[1]);
  ::close(leaky);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string listing = read_all(out[0]);
  ::close(out[0]);
  // 0, 1, 2 and the descriptor ls itself opens to read the folder.
  EXPECT_EQ(listing, "0 1 2 3 \n");
  EXPECT_EQ(child->wait(), (ExitStatus{7, 0}));
}

TEST_P(SpawnPaths, MissingProgramIsAnError) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST_P(SpawnPaths, OwnProcessGroupCanBeSignalledAsAWhole) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & wait"};
  o.new_process_group = true;
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.has_value());
  // The group exists under the child's id.
  for (int i = 0; i < 200 && ::getpgid(child->pid()) != child->pid(); ++i) std::this_thread::yield();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

// A session of its own: out of our session and process group (no terminal
// signal of ours reaches it), and the group can still be signalled whole.
TEST_P(SpawnPaths, OwnSessionLeavesOurs) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  o.new_session = true;
  o.null_stdio = true;
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Both paths return only after the child has exec'd, so the session exists.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_NE(::getsid(child->pid()), ::getsid(0));
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_TRUE(child->kill_group());
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Process, SpawnPaths,
                         ::testing::Values(Case{"posix_spawn", false}, Case{"fork", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Process, ChildOfAThreadThatEndsIsKilled) {
  ChildProcess child;
  std::thread([&] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.kill_with_parent = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.has_value());
    child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Process, EnvironmentIsExactlyTheOneGiven) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  o.env = std::vector<std::string>{"ONLY=this"};
  o.descriptors = {{1, out[1]}};
  auto child = spawn_process(o);
  ::close(out[1]);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_all(out[0]), "ONLY=this\n");
  ::close(out[0]);
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
}

TEST(Process, DetachedChildIsReaped) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto child = spawn_process(o);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  child->detach();
  // Once reaped, the id no longer names a process of ours (no zombie left).
  (void)testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
}

// The address reaches the program as one argument, untouched by any shell.
TEST(OpenExternal, PassesTheAddressAsOneArgument) {
  testing::TempDir dir;
  const auto script = dir / "fake-open";
  const auto out = dir / "args";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out.string() << ".tmp\nmv " << out.string() << ".tmp "
      << out.string() << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string url = "https://example.org/a b?x=1&y=$(touch pwned);`id`";
  open_external(url, script.string(), {});
  (void)testing::eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(4));
  std::string got = velmora::testing::read_file(out);
  EXPECT_EQ(got, "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// A program that cannot be started, or that reports a failure (xdg-open finds
// no browser), is reported with what failed; a success reports nothing.
TEST(OpenExternal, SaysWhenTheAddressCouldNotBeOpened) {
  testing::TempDir dir;
  auto write_script = [&](const char* name, const char* body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string fails = write_script("no-browser", "exit 3");
  const std::string works = write_script("opens", "exit 0");
  std::mutex mutex;
  std::vector<OpenFailure> lines;
  auto report = [&](const OpenFailure& failure) {
    std::lock_guard lk(mutex);
    lines.push_back(failure);
  };
  auto count = [&] {
    std::lock_guard lk(mutex);
    return lines.size();
  };
  const std::string url = "https://example.org/pomoc";
  open_external(url, (dir / "missing").string(), report);
  ASSERT_EQ(count(), 1u);
  open_external(url, fails, report);
  ASSERT_TRUE(testing::eventually([&] { return count() == 2; }, std::chrono::seconds(10)));
  open_external(url, works, report);
  // The failing one was reported after its end; give the working one as long.
  open_external(url, fails, report);
  ASSERT_TRUE(testing::eventually([&] { return count() == 3; }, std::chrono::seconds(10)));
  std::lock_guard lk(mutex);
  EXPECT_EQ(lines[0].kind, OpenFailure::Kind::not_started);
  EXPECT_EQ(lines[0].program, (dir / "missing").string());
  EXPECT_FALSE(lines[0].system_error.empty());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, OpenFailure::Kind::failed);
    EXPECT_EQ(lines[i].program, fails);
    EXPECT_EQ(lines[i].exit_code, 3);
  }
}

}  // namespace
}  // namespace velmora::platform
