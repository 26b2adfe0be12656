// Shared set-up of the ducking tests: a runtime, a profile folder, a ducker
// with an injected wall clock, and the ducking calls run to their end.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "native/audio/audio_ducker.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

// The scripted helper's folder (see fake_duck_helper.cpp): its script and
// what it recorded.
class FakeDuckHelper {
 public:
  struct Start {
    pid_t pid = 0;
    std::vector<std::string> args;
  };

  explicit FakeDuckHelper(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  const fs::path& dir() const { return dir_; }

  void script(const std::vector<std::string>& steps) const {
    std::ofstream out(dir_ / "script");
    for (const auto& s : steps) out << s << "\n";
  }

  std::vector<std::string> lines(const std::string& file) const {
    std::ifstream in(dir_ / file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The commands received, without the process ids.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& l : lines("commands")) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  std::vector<pid_t> command_pids() const {
    std::vector<pid_t> out;
    for (const auto& l : lines("commands")) out.push_back(std::stoi(l.substr(0, l.find(' '))));
    return out;
  }

  // The processes started in `mode` ("Serve" or "Watch"), with their arguments.
  std::vector<Start> starts(std::string_view mode) const {
    std::vector<Start> out;
    for (const auto& l : lines("starts")) {
      Start s;
      s.pid = std::stoi(l.substr(0, l.find(' ')));
      std::stringstream rest(l.substr(l.find(' ') + 1));
      for (std::string a; std::getline(rest, a, '|');) s.args.push_back(a);
      if (l.back() == '|') s.args.emplace_back();  // an empty last argument
      if (s.args.size() > 1 && s.args[1] == mode) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  fs::path dir_;
};

class AudioTest : public ::testing::Test {
 protected:
  AudioTest() { fs::create_directories(profile); }
  ~AudioTest() override {
    // Watch processes outlive their ducker by design; none may outlive the
    // test. A process that has just been started may not show its command
    // line yet, so the ducker's own one is killed by its id.
    end_watcher();
    ducker.reset();
    for (pid_t pid : live_processes_naming(profile.string())) ::kill(pid, SIGKILL);
  }

  audio::AudioDuckerOptions options(fs::path helper) {
    audio::AudioDuckerOptions o;
    o.helper_program = std::move(helper);
    o.clock = [this] { return clock_ms.load(); };
    return o;
  }

  void make(audio::AudioDuckerOptions o, bool enabled = true) {
    end_watcher();
    auto made = audio::new_audio_ducker(resources, profile, enabled, std::move(o));
    ASSERT_TRUE(made.has_value());
    ducker = std::move(*made);
  }

  Json start() { return runtime.block_on(audio::request_audio_ducking(*ducker, true)); }
  Json stop() { return runtime.block_on(audio::request_audio_ducking(*ducker, false)); }
  void upkeep() { runtime.block_on(audio::audio_upkeep(*ducker)); }
  void shutdown() { runtime.block_on(audio::shutdown_audio(*ducker)); }
  void set_webview_pid(std::uint32_t pid) { runtime.block_on(audio::set_webview_pid(*ducker, pid)); }

  void end_watcher() {
    if (ducker && ducker->state.watcher && ducker->state.watcher->kill()) ducker->state.watcher->wait();
  }

  fs::path state_file() const { return profile / "audio-duck-state.json"; }

  TempDir tmp;
  fs::path resources = tmp / "resources";
  fs::path profile = tmp / "desktop-data";
  std::atomic<std::uint64_t> clock_ms{1'700'000'000'000};
  Runtime runtime{2};
  std::shared_ptr<audio::AudioDucker> ducker;  // before the runtime goes
};

}  // namespace velmora::testing
