// Shared pieces of the desktop benchmarks: an installed copy of the program
// with the fixture web client, the local server's port as seen from outside,
// one HTTP answer, resident memory, and the spread of a series of timings.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Median and 95th percentile (nearest rank) of a series.
struct Spread {
  double median = 0;
  double p95 = 0;
};
inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto rank = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(i, 1, values.size()) - 1];
  };
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, rank(0.95)};
}

// The fixture web client, where the program looks for it: resources/web-client
// beside the executable (or in the folder given to an in-process run).
inline void copy_fixture_web_client(const fs::path& resources) {
  fs::create_directories(resources);
  fs::copy(fs::path(VELMORA_SOURCE_ROOT) / "tests" / "fixtures" / "web-client", resources / "web-client",
           fs::copy_options::recursive);
}

// A copy of the built program beside the fixture web client.
class InstalledProgram {
 public:
  InstalledProgram() {
    std::error_code ec;
    fs::create_hard_link(VELMORA_EXE, exe(), ec);
    if (ec) fs::copy_file(VELMORA_EXE, exe());
    copy_fixture_web_client(dir_ / "resources");
  }
  fs::path exe() const { return dir_ / "velmora-tt"; }

 private:
  testing::TempDir dir_;
};

// The environment of a program run: no display (headless browser), the given
// profile, and every outside service on a loopback port where nothing listens.
// An in-process headless run on a free port with the fixture web client in
// `resources`; the blog fetch fails at once instead of leaving the machine.
inline desktop::DesktopRunOptions headless_run_options(const fs::path& resources) {
  desktop::DesktopRunOptions o;
  o.headless = true;
  o.tuning.port = 0;
  o.tuning.resources_dir = resources;
  o.tuning.services.blog.page = "https://127.0.0.1:1/blog/";
  return o;
}

inline std::vector<std::string> program_env(const fs::path& profile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("VELMORA_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("VELMORA_LAB_PROFILE_DIR=" + profile.string());
  for (const char* name : {"VELMORA_ACCOUNT_BASE", "VELMORA_UPDATE_BASE", "VELMORA_SIGN_DEFAULT_BASE",
                           "VELMORA_TIKTOK_WEB_BASE", "VELMORA_TIKTOK_WEBCAST_BASE"}) {
    env.push_back(std::string(name) + "=https://127.0.0.1:1/");
  }
  env.push_back("VELMORA_BLOG_PAGE=https://127.0.0.1:1/blog/");
  return env;
}

// The loopback TCP ports a process listens on, read from /proc.
inline std::vector<std::uint16_t> listening_ports(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("socket:[")) {
      const std::string t = target.string();
      sockets.insert(t.substr(8, t.size() - 9));
    }
  }
  std::vector<std::uint16_t> ports;
  std::istringstream table(testing::read_proc_file(proc / "net" / "tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !sockets.contains(inode)) continue;
    if (!local.starts_with("0100007F:")) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// Sends one GET and waits (at most `limit`) for the head of an answer. A
// bound listener that does not serve yet holds the connection unanswered.
inline bool answers_http(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char head[16] = {};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        ok = ::read(fd, head, sizeof head - 1) >= 9 && std::string_view(head).starts_with("HTTP/1.");
      }
    }
  }
  ::close(fd);
  return ok;
}

// VmRSS or VmHWM of one process, in KiB.
inline long proc_status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(testing::read_proc_file(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Ends every process still naming the profile (the browsers of a run).
inline void kill_processes_naming(const fs::path& profile) {
  for (pid_t pid : testing::live_processes_naming(profile.string())) ::kill(pid, SIGKILL);
}

}  // namespace velmora::bench
