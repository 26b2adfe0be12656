#include "platform/signals.hpp"

#include <windows.h>

#include <atomic>
#include <utility>

namespace velmora::platform {

namespace {

std::function<void()>* g_on_end = nullptr;
std::atomic<bool> g_asked{false};

BOOL WINAPI on_console_event(DWORD) {
  // A second request is left to the system's default: the process ends.
  if (g_asked.exchange(true)) return FALSE;
  (*g_on_end)();
  return TRUE;
}

}  // namespace

void on_end_request(std::function<void()> on_end) {
  g_on_end = new std::function<void()>(std::move(on_end));
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace velmora::platform
