// Requests from outside to end the process: a terminal's interrupt, `kill`,
// the end of the user's session or of the system. Linux: SIGTERM, SIGINT and
// SIGHUP. Windows: the console's control events (Ctrl+C, Ctrl+Break, its
// window closed, log-off, shutdown) and, for a program with windows (which
// gets no console event at log-off or shutdown), the session's end sent to
// a hidden top-level window of class "VelmoraTTSessionEnd".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::platform {

// The watcher thread that runs the orderly end and ends the process at its
// limit, as every platform keeps it; how a request wakes it is the platform's.
class EndWatch {
 public:
  // The first ending(): false when there was one before.
  bool claim_ending(int code);
  int ending_code() const { return ending_code_.load(); }
  // Waits up to `limit` for stop(); true when it came in time.
  bool stopped_within(std::chrono::milliseconds limit);
  bool stopping();
  // Tells the watcher to stop, `wake`s it the platform's way and joins it.
  void stop(const std::function<void()>& wake);

  std::thread watcher;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::atomic<bool> ending_{false};
  std::atomic<int> ending_code_{0};
};

class EndRequests {
 public:
  // From now on the first request calls `on_first` once, on a thread of its
  // own (never inside a signal handler), so the process can end in order. A
  // second request ends the process at once, and so does the first when the
  // process has not ended `limit` after it. Only one may exist at a time.
  EndRequests(std::function<void()> on_first, std::chrono::milliseconds limit);
  // The process has begun to end in order by a way of its own (the tray's
  // quit, a window closed): the same limit holds from now on, and at it the
  // process ends at once with `code`. After a request its own limit holds.
  void ending(int code);
  // Requests go back to the platform's default (ending the process at once).
  ~EndRequests();
  EndRequests(const EndRequests&) = delete;
  EndRequests& operator=(const EndRequests&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
