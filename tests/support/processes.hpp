// Processes still running (zombies aside) whose command line names a text:
// how tests check that no browser or helper was left behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

// The whole of a /proc file; empty when the process is gone. (A stream would
// throw when the process ends between opening and reading.)
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::vector<pid_t> live_processes_naming(const std::string& needle) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc_file(entry.path() / "cmdline").find(needle) == std::string::npos) continue;
    const std::string s = read_proc_file(entry.path() / "stat");
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    if (close + 2 < s.size() && s[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace velmora::testing
