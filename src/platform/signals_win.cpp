#include "platform/signals.hpp"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::platform {

namespace {

std::atomic<int> g_requests{0};
std::atomic<HANDLE> g_wake{nullptr};

// The exit code of a console program ended by Ctrl+C.
constexpr UINT kInterruptedCode = 0xC000013A;

void end_now() { ::TerminateProcess(::GetCurrentProcess(), kInterruptedCode); }

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (g_requests.fetch_add(1) != 0) end_now();
  if (HANDLE wake = g_wake.load()) ::SetEvent(wake);
  // For a closed console, a log-off or a shutdown the system ends the process
  // as soon as this returns: it waits here while the orderly end runs (the
  // process's own exit ends this thread too).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct EndRequests::State {
  HANDLE wake = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread watcher;
};

EndRequests::EndRequests(std::function<void()> on_first, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state_->wake == nullptr) return;
  g_requests.store(0);
  g_wake.store(state_->wake);
  state_->watcher = std::thread([state = state_.get(), on_first = std::move(on_first), limit] {
    ::WaitForSingleObject(state->wake, INFINITE);
    {
      std::lock_guard lk(state->mutex);
      if (state->stopping) return;
    }
    on_first();
    std::unique_lock lk(state->mutex);
    if (!state->cv.wait_for(lk, limit, [state] { return state->stopping; })) end_now();
  });
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

EndRequests::~EndRequests() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  if (state_->watcher.joinable()) {
    {
      std::lock_guard lk(state_->mutex);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    ::SetEvent(state_->wake);
    state_->watcher.join();
  }
  g_wake.store(nullptr);
  if (state_->wake != nullptr) ::CloseHandle(state_->wake);
}

}  // namespace velmora::platform
