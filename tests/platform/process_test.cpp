#include "platform/process.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/open_external.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/process_alive.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Everything a descriptor gives until it ends.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A descriptor of ours that children would inherit unless told otherwise.
int inheritable_descriptor() {
#ifdef _WIN32
  return ::_open("NUL", _O_RDONLY);
#else
  return ::open("/dev/null", O_RDONLY);
#endif
}

void close_inheritable(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

SpawnOptions child_with(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {VELMORA_PLATFORM_CHILD};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

// A child that waits on an input of ours (it ends when the input does), and
// with `family` a grandchild that waits on the same input.
struct Waiting {
  ChildProcess child;
  ProcessId grandchild = -1;
  UniqueFd input;
};

Waiting start_waiting(bool family, SpawnOptions o) {
  Waiting w;
  auto input = make_pipe();
  auto output = make_pipe();
  EXPECT_TRUE(input && output);
  if (!input || !output) return w;
  o.argv = {VELMORA_PLATFORM_CHILD, family ? "family" : "wait"};
  o.descriptors = {{0, input->read.get()}, {1, output->write.get()}};
  o.null_stdio = true;
  auto child = spawn_process(o);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return w;
  input->read.reset();
  output->write.reset();
  if (family) {
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      auto n = read_some(output->read.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    EXPECT_TRUE(text.starts_with("pid ")) << text;
    if (text.starts_with("pid ")) w.grandchild = std::stoll(text.substr(4));
  }
  w.child = std::move(*child);
  w.input = std::move(input->write);
  return w;
}

struct Case {
  const char* name;
  bool kill_with_parent;
};

class SpawnPaths : public ::testing::TestWithParam<Case> {};

// Both ways of starting a child hand over exactly the mapped descriptors.
TEST_P(SpawnPaths, MappedDescriptorsOnlyAndExitCode) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  // A descriptor of ours that could be inherited must not reach the child.
  const int leaky = inheritable_descriptor();
  ASSERT_GE(leaky, 0);
  SpawnOptions o = child_with({"descriptors", "7"});
  o.descriptors = {{1, out->write.get()}};
  o.null_stdio = true;
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  out->write.reset();
  close_inheritable(leaky);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(read_to_end(out->read.get()), "0 1 2 \n");
  EXPECT_EQ(child->wait(), (ExitStatus{7, 0}));
}

TEST_P(SpawnPaths, MissingProgramIsAnError) {
  testing::TempDir dir;
  SpawnOptions o;
  o.argv = {(dir / "no-such-program").string()};
  o.kill_with_parent = GetParam().kill_with_parent;
  auto child = spawn_process(o);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory) << child.error().message();
}

// A child that leads a group of its own is ended with what it started.
TEST_P(SpawnPaths, OwnProcessGroupIsEndedAsAWhole) {
  SpawnOptions o;
  o.new_process_group = true;
  o.kill_with_parent = GetParam().kill_with_parent;
  Waiting w = start_waiting(true, o);
  ASSERT_TRUE(w.child);
  ASSERT_GT(w.grandchild, 0);
  EXPECT_FALSE(w.child.try_wait());
  EXPECT_TRUE(w.child.kill_group());
  EXPECT_TRUE(testing::ended_by_kill(w.child.wait()));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(w.grandchild); }));
}

INSTANTIATE_TEST_SUITE_P(Process, SpawnPaths, ::testing::Values(Case{"plain", false}, Case{"ended_with_us", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments arrive as they were given: spaces, quotes, backslashes, empty
// ones and text outside ASCII (Windows puts them on one command line).
TEST(Process, ArgumentsArriveWhole) {
  const std::vector<std::string> tricky = {"a b", "quote\"inside", "trailing\\", "back\\\\\"slash", "",
                                           "za\u017c\u00f3\u0142\u0107", "tab\there", "--gtest_filter=*"};
  auto out = make_pipe();
  ASSERT_TRUE(out);
  std::vector<std::string> args = {"arguments"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  SpawnOptions o = child_with(args);
  o.descriptors = {{1, out->write.get()}};
  o.null_stdio = true;
  auto child = spawn_process(o);
  out->write.reset();
  ASSERT_TRUE(child) << child.error().message();
  const std::string printed = read_to_end(out->read.get());
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
  EXPECT_EQ(nlohmann::json::parse(printed, nullptr, false), nlohmann::json(tricky)) << printed;
}

// A child started to end with us is ended when the thread that started it
// ends (Linux's parent-death signal follows the thread).
TEST(Process, ChildOfAThreadThatEndsIsKilled) {
  Waiting w;
  std::thread([&] {
    SpawnOptions o;
    o.kill_with_parent = true;
    w = start_waiting(false, o);
  }).join();
  ASSERT_TRUE(w.child);
  EXPECT_TRUE(testing::ended_by_kill(w.child.wait()));
}

TEST(Process, EnvironmentIsExactlyTheOneGiven) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  SpawnOptions o = child_with({"environment"});
  o.env = std::vector<std::string>{"ONLY=this", "AND=z\u00df"};
  o.descriptors = {{1, out->write.get()}};
  o.null_stdio = true;
  auto child = spawn_process(o);
  out->write.reset();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string got = read_to_end(out->read.get());
#ifdef _WIN32
  // wine's loader puts its own WINE* names and the system folders into every
  // process's environment; Windows itself adds nothing.
  std::string ours;
  for (std::size_t at = 0; at < got.size();) {
    const auto end = got.find('\n', at);
    const std::string line = got.substr(at, end == std::string::npos ? end : end + 1 - at);
    at = end == std::string::npos ? got.size() : end + 1;
    if (!line.starts_with("WINE") && !line.starts_with("SystemDrive=") && !line.starts_with("SystemRoot=")) ours += line;
  }
  got = ours;
  // Windows keeps an environment sorted by name.
  EXPECT_EQ(got, "AND=z\u00df\nONLY=this\n");
#else
  EXPECT_EQ(got, "ONLY=this\nAND=z\u00df\n");
#endif
  EXPECT_EQ(child->wait(), (ExitStatus{0, 0}));
}

// A child given up runs on and is reaped once it ends: its id names no
// process of ours any more.
TEST(Process, DetachedChildIsReaped) {
  Waiting w = start_waiting(false, {});
  ASSERT_TRUE(w.child);
  const ProcessId pid = w.child.pid();
  w.child.detach();
  EXPECT_TRUE(testing::process_alive(pid));
  w.input.reset();
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
}

// The address reaches the program as one argument, untouched by any shell.
TEST(OpenExternal, PassesTheAddressAsOneArgument) {
  testing::TempDir dir;
  const auto record = dir / "args.json";
  testing::ScopedEnv recording("VELMORA_CHILD_RECORD", record.string());
  const std::string url = "https://example.org/a b?x=1&y=$(touch pwned);`id`\"q\"\\";
  open_external(url, VELMORA_PLATFORM_CHILD, {});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
#ifdef _WIN32
  // Windows' command line would split or bend these: they go percent-encoded.
  const std::string expected = "https://example.org/a%20b?x=1&y=$(touch%20pwned);`id`%22q%22%5C";
#else
  const std::string expected = url;
#endif
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(record), nullptr, false), nlohmann::json::array({expected}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// A program that cannot be started, or that reports a failure (xdg-open finds
// no browser), is reported with what failed; a success reports nothing.
TEST(OpenExternal, SaysWhenTheAddressCouldNotBeOpened) {
  testing::TempDir dir;
  testing::ScopedEnv recording("VELMORA_CHILD_RECORD", (dir / "args.json").string());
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
  {
    testing::ScopedEnv fails("VELMORA_CHILD_EXIT", "3");
    open_external(url, VELMORA_PLATFORM_CHILD, report);
    ASSERT_TRUE(testing::eventually([&] { return count() == 2; }));
  }
  open_external(url, VELMORA_PLATFORM_CHILD, report);
  // The failing one was reported after its end; give the working one as long.
  {
    testing::ScopedEnv fails("VELMORA_CHILD_EXIT", "3");
    open_external(url, VELMORA_PLATFORM_CHILD, report);
    ASSERT_TRUE(testing::eventually([&] { return count() == 3; }));
  }
  std::lock_guard lk(mutex);
  EXPECT_EQ(lines[0].kind, OpenFailure::Kind::not_started);
  EXPECT_EQ(lines[0].program, (dir / "missing").string());
  EXPECT_FALSE(lines[0].system_error.empty());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, OpenFailure::Kind::failed);
    EXPECT_EQ(lines[i].program, VELMORA_PLATFORM_CHILD);
    EXPECT_EQ(lines[i].exit_code, 3);
  }
}

}  // namespace
}  // namespace velmora::platform
