// The peak resident memory of this process, for tests that hold a server
// or a client to bounded memory under hostile peers.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#endif

#include <cstddef>
#include <fstream>
#include <string>

namespace velmora::testing {

// Starts a new peak at the current resident size. (Windows keeps one peak
// for the process's life: there, growth counts from the highest it held.)
inline void reset_peak_rss() {
#ifndef _WIN32
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

// A bound on resident growth, widened for the sanitizer builds: their shadow
// memory (and AddressSanitizer's quarantine of freed blocks) grows with what
// the program allocates. Still far below the gigabytes an unbounded reader
// would take from an endless peer.
inline constexpr std::size_t memory_bound(std::size_t plain) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return plain * 4;
#else
  return plain;
#endif
}

// VmHWM in bytes: the most this process held resident since the last reset
// (Windows: the peak working set).
inline std::size_t peak_rss_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
#endif
}

// What this process holds resident now: VmRSS on Linux, the working set on
// Windows (wine reports the host's resident pages there).
inline std::size_t resident_bytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
#endif
}

}  // namespace velmora::testing
