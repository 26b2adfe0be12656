#include "platform/signals.hpp"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::platform {

namespace {

std::atomic<int> g_requests{0};
std::atomic<HANDLE> g_wake{nullptr};

// The exit code of a console program ended by Ctrl+C.
constexpr UINT kInterruptedCode = 0xC000013A;

void end_now(UINT code = kInterruptedCode) { ::TerminateProcess(::GetCurrentProcess(), code); }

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

// A program with windows gets no console event at log-off or shutdown: the
// session's end comes as WM_QUERYENDSESSION and WM_ENDSESSION, sent to every
// top-level window (not to message-only ones). A hidden one answers yes and,
// once the session ends, holds the system while the orderly end runs.
constexpr const wchar_t* kSessionClass = L"VelmoraTTSessionEnd";
std::atomic<HANDLE> g_release{nullptr};

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        if (g_requests.fetch_add(1) != 0) end_now();
        if (HANDLE wake = g_wake.load()) ::SetEvent(wake);
        if (HANDLE release = g_release.load()) ::WaitForSingleObject(release, INFINITE);
      }
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The window's thread and what it shares with the requests object. Making a
// top-level window can take long (wine without a display waits on a desktop
// that never comes), so the start never waits for it: a thread still making
// it when the object goes is left to finish alone, and closes its window.
struct SessionWindow {
  std::mutex mutex;
  HWND window = nullptr;
  bool closing = false;
};

void run_session_window(const std::shared_ptr<SessionWindow>& shared) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = on_session_message;
  cls.hInstance = instance;
  cls.lpszClassName = kSessionClass;
  ::RegisterClassW(&cls);  // fails harmlessly when already registered
  HWND window =
      ::CreateWindowExW(0, kSessionClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return;
  {
    std::lock_guard lk(shared->mutex);
    if (shared->closing) {
      ::DestroyWindow(window);
      return;
    }
    shared->window = window;
  }
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
}

}  // namespace

struct EndRequests::State : EndWatch {
  HANDLE wake = nullptr;
  HANDLE release = nullptr;
  std::shared_ptr<SessionWindow> session = std::make_shared<SessionWindow>();
  std::thread session_thread;
};

EndRequests::EndRequests(std::function<void()> on_first, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state_->wake == nullptr) return;
  g_requests.store(0);
  g_wake.store(state_->wake);
  state_->watcher = std::thread([state = state_.get(), on_first = std::move(on_first), limit] {
    ::WaitForSingleObject(state->wake, INFINITE);
    if (state->stopping()) return;
    // Woken by a request, or by the process ending by a way of its own.
    const bool requested = g_requests.load() != 0;
    if (requested) on_first();
    if (state->stopped_within(limit)) return;
    if (requested) end_now();
    end_now(static_cast<UINT>(state->ending_code()));
  });
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  state_->release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release.store(state_->release);
  state_->session_thread = std::thread([shared = state_->session] { run_session_window(shared); });
}

void EndRequests::ending(int code) {
  if (state_->wake == nullptr || !state_->claim_ending(code)) return;
  ::SetEvent(state_->wake);
}

EndRequests::~EndRequests() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  // A session's end held on the window is let go: the orderly end is done.
  if (state_->release != nullptr) ::SetEvent(state_->release);
  if (state_->session_thread.joinable()) {
    HWND window = nullptr;
    {
      std::lock_guard lk(state_->session->mutex);
      state_->session->closing = true;
      window = state_->session->window;
    }
    if (window != nullptr) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      state_->session_thread.join();
    } else {
      state_->session_thread.detach();
    }
  }
  g_release.store(nullptr);
  if (state_->release != nullptr) ::CloseHandle(state_->release);
  state_->stop([this] { ::SetEvent(state_->wake); });
  g_wake.store(nullptr);
  if (state_->wake != nullptr) ::CloseHandle(state_->wake);
}

}  // namespace velmora::platform
