#pragma once

// A private X server for tests that need a display: Xvfb started with
// -displayfd, waited for until it reports the display it accepts clients on.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/process.hpp"

namespace velmora::testing {

struct XvfbServer {
  platform::ChildProcess process;
  int display = 0;
};

inline std::expected<XvfbServer, std::string> start_xvfb(const std::string& program, const std::string& screen,
                                                         std::chrono::milliseconds timeout) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  platform::SpawnOptions spawn;
  spawn.argv = {program, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  spawn.descriptors = {{3, ready[1]}};
  spawn.null_stdio = true;
  spawn.kill_with_parent = true;
  auto child = platform::spawn_process(spawn);
  ::close(ready[1]);
  if (!child) {
    ::close(ready[0]);
    return std::unexpected("cannot start Xvfb: " + child.error().message());
  }
  XvfbServer server{std::move(*child)};
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) return std::unexpected("Xvfb did not report a display");
  server.display = std::stoi(number);
  return server;
}

}  // namespace velmora::testing
