/*
 * Catches SIGTERM, SIGINT and SIGHUP with a handler that only counts requests and writes one byte
 * to a non-blocking pipe. A watcher thread polls that pipe. On a request it runs on_first; on
 * ending() it only starts the clock. It then waits `limit` for the destructor's stop. If the limit
 * passes first, the watcher ends the process by the first signal's default action, or with the
 * ending code. A second signal ends the process inside the handler.
 */
#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace velmora::platform {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler may touch: plain atomics and a pipe.
std::atomic<int> g_requests{0};
std::atomic<int> g_first_signal{0};
// -1 means there is no pipe, and the handler writes only when it sees a descriptor.
std::atomic<int> g_wake_fd{-1};

// The default action of `sig`: the process ends as if nothing had caught it.
void end_now(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// What the watcher reads from its pipe.
constexpr char kRequestByte = 1;
constexpr char kStopByte = 2;
constexpr char kEndingByte = 3;

void on_end_signal(int sig) {
  const int saved = errno;
  // The first signal stores its number and wakes the watcher. Any later one, even during the
  // orderly end, takes the default action at once.
  if (g_requests.fetch_add(1) == 0) {
    g_first_signal.store(sig);
    const char byte = kRequestByte;
    if (const int fd = g_wake_fd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  } else {
    end_now(sig);
  }
  // The handler can interrupt any code, so errno is put back as it was found.
  errno = saved;
}

}  // namespace

struct EndRequests::State : EndWatch {
  int read_fd = -1;
  int write_fd = -1;
};

EndRequests::EndRequests(std::function<void()> on_first, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  int fds[2];
  // Without a pipe there is no watcher and no handler, so the signals keep their default action.
  // ending() and the destructor both check for this.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  // The count restarts, so a new object treats its first signal as a first request.
  g_requests.store(0);
  g_wake_fd.store(fds[1]);
  // The raw pointer stays valid because the destructor joins this thread before state_ can go.
  state_->watcher = std::thread([state = state_.get(), on_first = std::move(on_first), limit] {
    pollfd pfd{state->read_fd, POLLIN, 0};
    char byte = 0;
    for (;;) {
      // An infinite poll, retried when a signal interrupts it. A failed read (nothing there yet)
      // loops back to poll.
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      const ssize_t n = ::read(state->read_fd, &byte, 1);
      if (n == 1 && (byte == kRequestByte || byte == kEndingByte)) break;
      // The stop byte, or the write end closing, ends the thread without any action.
      if (n == 1 || n == 0) return;  // told to stop
    }
    if (byte == kRequestByte) on_first();
    // Waits for the destructor's stop(); in time means the orderly end finished.
    if (state->stopped_within(limit)) return;
    // After a request the process dies as if by that signal; after ending() it leaves through
    // _Exit with the given code, skipping exit handlers.
    if (byte == kRequestByte) end_now(g_first_signal.load());
    std::_Exit(state->ending_code());
  });
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  // While the handler runs, the other end signals are blocked, so it never interrupts itself on
  // this thread.
  for (int sig : kEndSignals) sigaddset(&action.sa_mask, sig);
  // System calls interrupted by the handler elsewhere in the process are restarted rather than
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : kEndSignals) ::sigaction(sig, &action, nullptr);
}

void EndRequests::ending(int code) {
  // Only the first ending() counts, and only when the pipe exists.
  if (state_->write_fd < 0 || !state_->claim_ending(code)) return;
  const char byte = kEndingByte;
  (void)!::write(state_->write_fd, &byte, 1);
}

EndRequests::~EndRequests() {
  // stop() writes this byte only when a watcher thread exists, then joins it.
  state_->stop([this] {
    const char stop = kStopByte;
    (void)!::write(state_->write_fd, &stop, 1);
  });
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Defaults come back before the wake descriptor is cleared and the pipe closed, so no handler
  // call can write to a closed pipe.
  for (int sig : kEndSignals) ::sigaction(sig, &action, nullptr);
  g_wake_fd.store(-1);
  if (state_->read_fd >= 0) ::close(state_->read_fd);
  if (state_->write_fd >= 0) ::close(state_->write_fd);
}

}  // namespace velmora::platform
