/*
 * Runs the shared part of the loop. Tasks queue under one mutex and run one at a time on the
 * thread that called run. Exit requests travel through the same queue, so the handler sees them on
 * that thread in posting order. Once an exit passes, run marks the loop ended, drops what is still
 * queued and reports the exit.
 */
#include "platform/event_loop.hpp"

namespace velmora::platform {

void EventLoop::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lk(mutex_);
  handler_ = std::move(handler);
}

bool EventLoop::ended() const {
  std::lock_guard lk(mutex_);
  return ended_;
}

void EventLoop::post(Task task) {
  {
    std::lock_guard lk(mutex_);
    // After the end, a task is dropped without waking anyone.
    if (ended_) return;
    tasks_.push_back(std::move(task));
  }
  wake();
}

void EventLoop::request_exit(int code) {
  post([this, code] { handle_exit_request(code); });
}

void EventLoop::request_exit_without_code() {
  post([this] { handle_exit_request(std::nullopt); });
}

void EventLoop::handle_exit_request(std::optional<int> code) {
  if (exit_code_) return;  // already on its way out
  RunEvent event{RunEvent::Kind::exit_requested, code};
  RunEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
  // A request with a code always passes.
  if (event.prevented() && !code) return;
  exit_code_ = code.value_or(0);
}

int EventLoop::run(Task on_ready) {
  loop_thread_ = std::this_thread::get_id();
  if (on_ready) on_ready();
  // The loop checks exit_code_ only between tasks, so the task that set it is the last one run.
  while (!exit_code_) {
    Task task;
    {
      std::unique_lock lk(mutex_);
      wait_for_task(lk);
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  RunEventHandler handler;
  {
    std::lock_guard lk(mutex_);
    // Tasks posted after this point are dropped by post, so none can be left waiting in a dead
    // queue.
    ended_ = true;
    tasks_.clear();
    handler = handler_;
  }
  RunEvent event{RunEvent::Kind::exit, *exit_code_};
  if (handler) handler(event);
  return *exit_code_;
}

}  // namespace velmora::platform
