// The peak resident memory of this process, for tests that hold a server
// or a client to bounded memory under hostile peers.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace velmora::testing {

// Starts a new peak at the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM in bytes: the most this process held resident since the last reset.
inline std::size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace velmora::testing
