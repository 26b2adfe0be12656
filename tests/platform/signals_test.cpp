// Requests from outside to end the process, seen by a small program that
// holds the watch (the suite's platform_child).
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "support/eventually.hpp"

namespace velmora::platform {
namespace {

// The helper, its output read line by line.
class EndRequestsHelper {
 public:
  EndRequestsHelper(int limit_ms, const char* mode) {
    auto out = make_pipe();
    if (!out) return;
    SpawnOptions o;
    o.argv = {VELMORA_PLATFORM_CHILD, "end-requests", std::to_string(limit_ms), mode};
    o.descriptors = {{1, out->write.get()}};
    o.null_stdio = true;
    auto child = spawn_process(o);
    out->write.reset();
    if (!child) return;
    child_ = std::move(*child);
    out_ = std::move(out->read);
  }
  // The next line, or "" when none came in a while (or the output ended).
  std::string line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd pfd{out_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20000) <= 0) return "";
      char buf[256];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void signal(int sig) { ::kill(static_cast<pid_t>(child_.pid()), sig); }
  // How it ended, once it has (nothing when it is still running at the wait's limit).
  std::optional<ExitStatus> ended() {
    std::optional<ExitStatus> status;
    testing::eventually([&] { return (status = child_.try_wait()).has_value(); });
    return status;
  }
  ~EndRequestsHelper() {
    if (child_ && !child_.try_wait()) child_.kill();
  }

 private:
  ChildProcess child_;
  UniqueFd out_;
  std::string buffer_;
};

// SIGTERM, SIGINT and SIGHUP each start the program's own end, once.
TEST(EndRequests, EachSignalStartsTheOrderlyEnd) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EndRequestsHelper h(60000, "exit");
    ASSERT_EQ(h.line(), "ready");
    h.signal(sig);
    EXPECT_EQ(h.line(), "first");
    const auto status = h.ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
  }
}

// A second request while the end is still under way ends the process at once.
TEST(EndRequests, ASecondRequestEndsAtOnce) {
  EndRequestsHelper h(600000, "hang");
  ASSERT_EQ(h.line(), "ready");
  h.signal(SIGTERM);
  ASSERT_EQ(h.line(), "first");
  h.signal(SIGINT);
  const auto status = h.ended();
  ASSERT_TRUE(status) << "still running after the second request";
  EXPECT_EQ(status->signal, SIGINT);
}

// An end that is still under way at the limit is cut short.
TEST(EndRequests, AnEndStillRunningAtTheLimitIsCutShort) {
  EndRequestsHelper h(200, "hang");
  ASSERT_EQ(h.line(), "ready");
  h.signal(SIGHUP);
  ASSERT_EQ(h.line(), "first");
  const auto status = h.ended();
  ASSERT_TRUE(status) << "still running long after its limit";
  EXPECT_EQ(status->signal, SIGHUP);
}

// An end the program began by a way of its own (its tray's quit) is held
// to the same limit, and cut short with the code it was ending with.
TEST(EndRequests, AnEndOfItsOwnIsCutShortAtTheLimitToo) {
  EndRequestsHelper h(200, "ending");
  ASSERT_EQ(h.line(), "ready");
  const auto status = h.ended();
  ASSERT_TRUE(status) << "still running long after its limit";
  EXPECT_EQ(*status, (ExitStatus{7, 0}));
}

}  // namespace
}  // namespace velmora::platform
