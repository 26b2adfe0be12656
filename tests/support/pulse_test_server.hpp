// A private PulseAudio server for tests: no user configuration, a null sink,
// its native socket and cookie in a temporary folder. Playback streams are
// real `pacat` processes; volumes are read back with `pactl`. The server is
// killed with its test process. Link velmora_platform to use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace velmora::testing {

struct PulseStream {
  std::uint32_t index = 0;
  std::int64_t pid = 0;  // its client's process
  std::vector<std::uint32_t> volume;  // per channel
};

class PulseTestServer {
 public:
  PulseTestServer() = default;
  ~PulseTestServer() { stop(); }
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // Empty on success, else what went wrong (with the server's log).
  std::string start(std::chrono::seconds limit = std::chrono::seconds(30)) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix socket=" << socket_path().string()
                                      << " auth-cookie=" << cookie_path().string() << "\n"
                                      << "load-module module-null-sink sink_name=velmora_test\n"
                                      << "set-default-sink velmora_test\n";
    const int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return "cannot open the server log";
    platform::SpawnOptions spawn;
    spawn.argv = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disable-shm=yes", "-F", (dir_ / "server.pa").string(), "--log-target=stderr"};
    spawn.env = server_env();
    spawn.descriptors = {{1, log}, {2, log}};
    spawn.null_stdio = true;
    spawn.kill_with_parent = true;
    auto child = platform::spawn_process(spawn);
    ::close(log);
    if (!child) return "cannot start pulseaudio (scripts/install-deps.sh installs it): " + child.error().message();
    server_ = std::move(*child);
    // A socket appearing: nothing to wait on.
    bool ended = false;
    const bool up = eventually(
        [&] {
          ended = server_.try_wait().has_value();
          return ended || (socket_answers() && std::filesystem::exists(cookie_path()));
        },
        limit);
    if (ended) return "pulseaudio ended during start-up:\n" + log_text();
    if (up) return {};
    return "pulseaudio did not open its socket in time:\n" + log_text();
  }

  void stop() {
    for (auto& p : players_) end(p);
    players_.clear();
    end(server_);
  }

  // What a client of this server needs in its environment.
  std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"PULSE_SERVER", "unix:" + socket_path().string()},
            {"PULSE_COOKIE", cookie_path().string()},
            {"XDG_RUNTIME_DIR", dir_.string()}};
  }
  // Points this process (and every child it starts after) at the server.
  void export_env() const {
    for (const auto& [k, v] : client_env()) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Starts a playback stream of silence at `volume` (65536 = 100 %) in a new
  // process and returns that process's id (0 when it could not start). With
  // `parent_program` (e.g. {"/usr/bin/timeout", "600"}) the stream's process
  // is a child of that program, whose id is returned instead.
  pid_t play(std::uint32_t volume, const std::vector<std::string>& parent_program = {}) {
    platform::SpawnOptions spawn;
    spawn.argv = parent_program;
    for (const auto& a : std::vector<std::string>{"/usr/bin/pacat", "--playback", "--volume=" + std::to_string(volume),
                                                 "--latency-msec=50", "/dev/zero"}) {
      spawn.argv.push_back(a);
    }
    spawn.null_stdio = true;
    spawn.new_process_group = true;
    auto child = platform::spawn_process(spawn);
    if (!child) return 0;
    const pid_t pid = child->pid();
    players_.push_back(std::move(*child));
    return pid;
  }

  // Every playback stream now; nothing when pactl failed.
  std::optional<std::vector<PulseStream>> streams() const {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : client_env()) env[k] = v;
    auto result = run_process({"/usr/bin/pactl", "--format=json", "list", "sink-inputs"}, env, std::chrono::seconds(20));
    if (result.exit_code != 0) return std::nullopt;
    auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<PulseStream> out;
    for (const auto& s : parsed) {
      PulseStream stream;
      stream.index = s.value("index", 0u);
      if (!s.is_object()) return std::nullopt;
      const auto props = s.find("properties");
      if (props != s.end() && props->is_object()) {
        stream.pid = std::stoll(props->value("application.process.id", std::string("0")));
      }
      const auto volume = s.find("volume");
      if (volume != s.end() && volume->is_object()) {
        for (const auto& channel : *volume) stream.volume.push_back(channel.value("value", 0u));
      }
      out.push_back(std::move(stream));
    }
    return out;
  }

  // The stream of a process, once it is there.
  std::optional<PulseStream> stream_of(std::int64_t pid) const {
    auto all = streams();
    if (!all) return std::nullopt;
    for (auto& s : *all) {
      if (s.pid == pid) return s;
    }
    return std::nullopt;
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string log_text() const { return read_file(log_path()); }

 private:
  std::filesystem::path socket_path() const { return dir_ / "native"; }
  std::filesystem::path cookie_path() const { return dir_ / "cookie"; }
  std::filesystem::path log_path() const { return dir_ / "server.log"; }

  std::vector<std::string> server_env() const {
    std::vector<std::string> env;
    for (const char* keep : {"PATH", "LANG"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + dir_.string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string());
    return env;
  }

  bool socket_answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path().string();
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  static void end(platform::ChildProcess& child) {
    if (!child) return;
    if (!child.try_wait()) {
      child.kill_group();
      child.kill();
      child.wait();
    }
    child = platform::ChildProcess();
  }

  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  platform::ChildProcess server_;
  std::vector<platform::ChildProcess> players_;
};

}  // namespace velmora::testing
