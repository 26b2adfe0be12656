// For the few cases that must see one of the program's fixed ports (the
// desktop's 47931): the case runs again in a network namespace of its own,
// where the port is free whatever else runs on the machine, and where
// nothing outside sees what binds it.
//
//   TEST(Suite, Case) {
//     if (!testing::in_own_network()) return testing::run_again_in_own_network();
//     ...  // the case itself, alone on its loopback
//   }
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folders.hpp"
#include "support/run_process.hpp"

namespace velmora::testing {

inline constexpr const char* kOwnNetworkVariable = "VELMORA_OWN_NETWORK";

// Whether this is the run in the namespace of its own; its loopback
// interface is brought up here (a new namespace starts with it down).
inline bool in_own_network() {
  const char* mark = std::getenv(kOwnNetworkVariable);
  if (mark == nullptr || *mark == '\0') return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) == 0) {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      (void)::ioctl(s, SIOCSIFFLAGS, &request);
    }
    ::close(s);
  }
  return true;
}

// Runs the current case again through unshare(1) in a new network namespace
// (as root; otherwise in a user namespace of its own too), and fails it as
// that run fails. Skipped where the system makes no such namespace.
inline void run_again_in_own_network(std::chrono::milliseconds limit = std::chrono::minutes(15)) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto self = platform::executable_path();
  ASSERT_TRUE(self.has_value());
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--net"};
  if (::geteuid() != 0) unshare.push_back("--map-root-user");
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  if (run_process(probe, {}, std::chrono::seconds(30)).exit_code != 0) {
    GTEST_SKIP() << "this system makes no network namespace (unshare --net), where the case needs one of its own";
  }
  std::vector<std::string> argv = unshare;
  argv.push_back("--");
  argv.push_back(self->string());
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  const auto run = run_process(argv, {{kOwnNetworkVariable, "1"}}, limit);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << "the run in a network namespace of its own:\n" << run.out << run.err;
  // A case the run skipped is skipped here too.
  if (run.exit_code == 0 && run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.out;
}

}  // namespace velmora::testing
