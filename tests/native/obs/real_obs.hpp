// A real OBS Studio for tests: its own Xvfb display (found with -displayfd),
// a private XDG_CONFIG_HOME and HOME whose global.ini turns the obs-websocket
// server on (port, password, no alerts, no first-run wizard), a 320x180
// canvas, software GL, and the replay buffer configured but not started.
// Started once, ready when the WebSocket port answers; stopped with SIGTERM
// (SIGKILL after a bound) for OBS's whole process group, then Xvfb. Both are
// also killed if the test process dies. Link velmora_platform to use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace velmora::testing {

class RealObs {
 public:
  struct Options {
    std::string password = "velmora-test-password";
    std::chrono::seconds start_timeout{90};  // generous: a busy two-core machine
    std::chrono::seconds stop_timeout{15};
  };

  RealObs() : RealObs(Options{}) {}
  explicit RealObs(Options options) : options_(std::move(options)) {}
  ~RealObs() { stop(); }
  RealObs(const RealObs&) = delete;
  RealObs& operator=(const RealObs&) = delete;

  // Empty on success, else what went wrong (with the tail of OBS's log).
  std::string start() {
    const auto obs = find_program("obs");
    const auto xvfb = find_program("Xvfb");
    if (!obs || !xvfb) return "obs or Xvfb is not installed (scripts/install-deps.sh installs obs-studio and xvfb)";
    if (auto error = start_xvfb(*xvfb); !error.empty()) return error;
    port_ = free_port();
    if (port_ == 0) return "no free port";
    write_config();

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      if (key != "DISPLAY" && key != "XDG_CONFIG_HOME" && key != "HOME" && key != "WAYLAND_DISPLAY" &&
          key != "LIBGL_ALWAYS_SOFTWARE" && key != "QT_QPA_PLATFORM" && key != "XDG_RUNTIME_DIR" && key != "TMPDIR") {
        env.push_back(entry);
      }
    }
    env.push_back("DISPLAY=:" + std::to_string(display_));
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    env.push_back("QT_QPA_PLATFORM=xcb");
    // Qt and PulseAudio make their runtime folders in the temporary folder
    // when there is no runtime folder: both stay in the test's own.
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "tmp");
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    env.push_back("TMPDIR=" + (dir_ / "tmp").string());

    const int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return "cannot open the OBS log";
    platform::SpawnOptions spawn;
    spawn.argv = {*obs, "--multi", "--disable-updater", "--disable-missing-files-check", "--minimize-to-tray"};
    spawn.env = env;
    spawn.descriptors = {{1, log}, {2, log}};
    spawn.null_stdio = true;
    spawn.new_process_group = true;
    spawn.kill_with_parent = true;
    auto child = platform::spawn_process(spawn);
    ::close(log);
    if (!child) return "cannot start OBS: " + child.error().message();
    obs_ = std::move(*child);

    // Polling a port: no event to wait on.
    decltype(obs_.try_wait()) ended;
    const bool up = eventually(
        [&] {
          ended = obs_.try_wait();
          return ended || port_answers();
        },
        options_.start_timeout);
    if (ended) {
      return "OBS ended during start-up (code " + std::to_string(ended->code) + ", signal " +
             std::to_string(ended->signal) + "):\n" + log_tail();
    }
    if (up) return {};
    return "OBS did not open its WebSocket port in time:\n" + log_tail();
  }

  void stop() {
    end(obs_, true);
    end(xvfb_, false);
  }

  std::uint16_t port() const { return port_; }
  const std::string& password() const { return options_.password; }
  std::filesystem::path log_path() const { return dir_ / "obs.log"; }
  std::string log_tail() const {
    std::string all = read_file(log_path());
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

 private:
  static std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      const auto candidate = std::filesystem::path(folder) / name;
      if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
  }

  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool port_answers() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string start_xvfb(const std::string& program) {
    auto server = testing::start_xvfb(program, "320x240x24", options_.start_timeout);
    if (!server) return server.error();
    xvfb_ = std::move(server->process);
    display_ = server->display;
    return {};
  }

  void write_config() const {
    namespace fs = std::filesystem;
    const fs::path obs = dir_ / "config" / "obs-studio";
    fs::create_directories(obs / "basic" / "profiles" / "Velmora");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "recordings");
    std::ofstream(obs / "global.ini") << "[General]\nFirstRun=true\n\n"
                                      << "[Basic]\nProfile=Velmora\nProfileDir=Velmora\n"
                                      << "SceneCollection=Velmora\nSceneCollectionFile=Velmora\n\n"
                                      << "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" << port_
                                      << "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword="
                                      << options_.password << "\n";
    std::ofstream(obs / "basic" / "profiles" / "Velmora" / "basic.ini")
        << "[General]\nName=Velmora\n\n"
        << "[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\nOutputCY=180\nFPSType=1\nFPSInt=10\n\n"
        << "[Output]\nMode=Simple\n\n"
        << "[SimpleOutput]\nRecRB=true\nFilePath=" << (dir_ / "recordings").string() << "\n";
  }

  // SIGTERM to the process (its group for OBS), SIGKILL when it lingers.
  void end(platform::ChildProcess& child, bool group) {
    if (!child) return;
    if (!child.try_wait()) {
      group ? child.terminate_group() : child.terminate();
      // No event for a child's end here.
      (void)eventually([&] { return child.try_wait().has_value(); }, options_.stop_timeout);
      if (!child.try_wait()) {
        group ? child.kill_group() : child.kill();
        child.wait();
      }
    }
    child = platform::ChildProcess();
  }

  Options options_;
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  platform::ChildProcess xvfb_;
  platform::ChildProcess obs_;
  int display_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::testing
