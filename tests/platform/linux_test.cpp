// The Linux platform layer's own cases: process groups and sessions as the
// system has them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/piped_process.hpp"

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

}  // namespace
}  // namespace velmora::platform
