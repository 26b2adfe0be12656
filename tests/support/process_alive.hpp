// Whether a process of the system still runs (a reaped or ended one does not).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "platform/process.hpp"

namespace velmora::testing {

inline bool process_alive(platform::ProcessId pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// How a child ended that was ended from outside (ChildProcess::kill and
// kill_group): by SIGKILL on Linux, with the exit code the layer gives a
// killed process on Windows.
inline bool ended_by_kill(const platform::ExitStatus& status) {
#ifdef _WIN32
  return status.code == 1 && status.signal == 0;
#else
  return status.signal == SIGKILL;
#endif
}

}  // namespace velmora::testing
