/*
 * On Linux the loop waits on a condition variable: wake notifies one waiter, and wait_for_task
 * sleeps until the queue is non-empty.
 */
#include "platform/event_loop.hpp"

namespace velmora::platform {

EventLoop::EventLoop(Key) {}
EventLoop::~EventLoop() = default;

void EventLoop::wake() { cv_.notify_one(); }

void EventLoop::wait_for_task(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !tasks_.empty(); });
}

}  // namespace velmora::platform
