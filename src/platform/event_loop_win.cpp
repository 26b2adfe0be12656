#include "platform/event_loop.hpp"

#include <windows.h>

namespace velmora::platform {

// Auto-reset: each post wakes one wait.
EventLoop::EventLoop(Key) : wake_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

EventLoop::~EventLoop() {
  if (wake_event_ != nullptr) ::CloseHandle(static_cast<HANDLE>(wake_event_));
}

void EventLoop::wake() {
  if (wake_event_ != nullptr) ::SetEvent(static_cast<HANDLE>(wake_event_));
}

void EventLoop::wait_for_task(std::unique_lock<std::mutex>& lock) {
  HANDLE wake_event = static_cast<HANDLE>(wake_event_);
  // Window messages are handled before each task too, so a busy loop still
  // answers the tray; while nothing is queued, a task ends the wait through
  // the event and a message through the thread's queue.
  for (;;) {
    lock.unlock();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    lock.lock();
    if (!tasks_.empty()) return;
    lock.unlock();
    // Without its event (creation failed) the loop still looks every 10 ms.
    ::MsgWaitForMultipleObjectsEx(wake_event != nullptr ? 1 : 0, &wake_event, wake_event != nullptr ? INFINITE : 10,
                                  QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    lock.lock();
  }
}

}  // namespace velmora::platform
