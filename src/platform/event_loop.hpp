// The shell's event loop: the one thread that runs window, tray and run-event
// callbacks. Any thread may post work to it or ask it to exit. On Windows it
// also pumps the thread's window messages (the tray icon's among them).
//
// A loop is always shared (EventLoop::create): windows, tray icons and the
// application hold it by shared pointer, so a callback can never post into a
// loop that is gone. Once the loop has ended, posted work is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::platform {

// What the run-event handler sees.
struct RunEvent {
  enum class Kind {
    exit_requested,  // may be refused with prevent(); `code` is empty when the last window went away
    exit,            // the loop has ended; `code` is the process's exit code
  };
  RunEvent(Kind k, std::optional<int> c) : kind(k), code(c) {}
  Kind kind;
  std::optional<int> code;

  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

class EventLoop {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Task = std::function<void()>;
  using RunEventHandler = std::function<void(RunEvent&)>;

  static std::shared_ptr<EventLoop> create() { return std::make_shared<EventLoop>(Key{}); }
  explicit EventLoop(Key);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void set_run_event_handler(RunEventHandler handler);

  // Runs `on_ready` first, then every posted task, until an exit request
  // passes; then reports the exit event and returns the exit code. Call once,
  // from the thread that is to be the loop's.
  int run(Task on_ready = {});

  // Queues a task. Tasks posted after the loop ended are dropped.
  void post(Task task);
  // Asks the loop to end with this code; never refused for a code.
  void request_exit(int code);
  // Asks the loop to end because nothing is left to show; the handler may refuse.
  void request_exit_without_code();

  bool in_loop_thread() const { return std::this_thread::get_id() == loop_thread_.load(); }
  bool ended() const;

 private:
  void handle_exit_request(std::optional<int> code);
  // The platform's part: wake() makes a waiting loop look at its tasks again;
  // wait_for_task() returns, with the lock held, once a task is queued, and
  // meanwhile handles what the system sends the loop's thread (Windows: the
  // window messages of the tray icon and of anything else on this thread).
  void wake();
  void wait_for_task(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  void* wake_event_ = nullptr;  // Windows: ends the wait for window messages
  std::deque<Task> tasks_;
  RunEventHandler handler_;
  std::atomic<std::thread::id> loop_thread_{};
  std::optional<int> exit_code_;  // set once an exit request passed
  bool ended_ = false;
};

}  // namespace velmora::platform
