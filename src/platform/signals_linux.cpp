#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/process.hpp"

namespace velmora::platform {

namespace {

int g_write_end = -1;

// Async-signal-safe: the first signal wakes the watcher; the handlers go back
// to the default, so a second one ends the process the usual way.
void on_signal(int number) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &dfl, nullptr);
  const int saved = errno;
  const char byte = static_cast<char>(number);
  (void)::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

void on_end_request(std::function<void()> on_end) {
  auto pipe = make_pipe();
  if (!pipe) return;
  g_write_end = pipe->write.release();
  std::thread([read = std::move(pipe->read), on_end = std::move(on_end)] {
    char byte = 0;
    for (;;) {
      const auto n = ::read(read.get(), &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    on_end();
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace velmora::platform
