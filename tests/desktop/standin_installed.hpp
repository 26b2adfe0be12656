// An installed copy of the built program run with the stand-in browser
// (tests/support/standin_browser.cpp), and the scenarios and lines of its
// smoke modes: shared by every platform's stand-in cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "main/lab/fixture_server.hpp"
#include "platform/process.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// An installed copy (the executable beside resources/web-client) run with the
// stand-in as its browser.
class Installed {
 public:
  // Without `web_client` the folder lacks the web client (a product of its own).
  explicit Installed(const Json& scenario, bool web_client = true) {
    const fs::path exe = fs::path(VELMORA_EXE);
    exe_ = dir_.path() / exe.filename();
    fs::copy_file(exe, exe_);
    if (web_client) {
      const fs::path web = dir_.path() / "resources" / "web-client";
      fs::create_directories(web);
      fs::copy(fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "web-client", web);
    }
    std::ofstream(dir_ / "scenario.json", std::ios::binary) << scenario.dump();
  }
  // The folder of the Windows package as a user unzipped it, copied whole
  // into a folder whose name holds a space and Polish letters.
  Installed(const Json& scenario, const fs::path& package) {
    const fs::path app = dir_.path() / path_from_utf8("Pobrane pliki żółwia") / "Velmora TT";
    fs::create_directories(app);
    fs::copy(package, app, fs::copy_options::recursive);
    exe_ = app / "velmora-tt.exe";
    std::ofstream(dir_ / "scenario.json", std::ios::binary) << scenario.dump();
  }
  fs::path profile() const { return dir_ / "profile"; }

  fs::path exe() const { return exe_; }

  // With `on_display` the program keeps the test's display (wine draws
  // windows and the notification area only on one). `extra` adds to (or,
  // with "\x01unset", takes from) the environment.
  std::map<std::string, std::string> environment(bool on_display,
                                                 const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {{"VELMORA_BROWSER", utf8(fs::path(VELMORA_STANDIN_EXE))},
                                              {"VELMORA_STANDIN_SCRIPT", utf8(dir_ / "scenario.json")},
                                              {"VELMORA_STANDIN_LOG", utf8(dir_ / "received.log")},
                                              {"VELMORA_LAB_PROFILE_DIR", utf8(profile())},
                                              {"VELMORA_LAB_SMOKE_CREATOR", "\x01unset"},
                                              {"VELMORA_TIKTOK_WEB_BASE", "https://unreachable.invalid"}};
    if (!on_display) {
      env["DISPLAY"] = "\x01unset";
      env["WAYLAND_DISPLAY"] = "\x01unset";
    }
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  testing::ProcessResult run(const std::vector<std::string>& args, bool on_display = false,
                             const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> argv = {utf8(exe_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, environment(on_display, extra), std::chrono::seconds(180));
  }
  // Starts the program and leaves it running; its streams go nowhere.
  std::optional<platform::ChildProcess> start(const std::vector<std::string>& args, bool on_display = false,
                                              const std::map<std::string, std::string>& extra = {}) const {
    platform::SpawnOptions o;
    o.argv = {utf8(exe_)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = testing::environment_with(environment(on_display, extra));
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  // What the stand-ins received (and the calls they made as the pages).
  std::vector<Json> log() const {
    std::ifstream in(dir_ / "received.log", std::ios::binary);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  // The last messages the stand-in received, for a failure's message.
  std::string last_received(std::size_t count = 12) const {
    const auto all = log();
    std::string out;
    for (std::size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) out += all[i].dump() + "\n";
    return out;
  }
  std::optional<Json> rpc(const std::string& command) const {
    for (const auto& m : log()) {
      if (m.is_object() && m.value("rpc", "") == command) return m;
    }
    return std::nullopt;
  }
  bool received(const std::string& method, const std::string& part) const {
    for (const auto& m : log()) {
      if (m.is_object() && m.value("method", "") == method && m.dump().find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  fs::path exe_;
};

inline Json calls(std::initializer_list<std::pair<const char*, Json>> list) {
  Json out = Json::array();
  for (const auto& [command, args] : list) out.push_back(Json::array({command, args}));
  return out;
}

// The calls the bridge script makes in smoke mode once its checks passed.
inline Json app_smoke_scenario() {
  return {{"after_load",
           Json::array({{{"contains", "/?platform=desktop"},
                         {"rpc", calls({{"startupPhase", Json::array({"account"})},
                                        {"startupPhase", Json::array({"ready"})},
                                        {"getLiveTools", Json::array()},
                                        {"openObsSettings", Json::array({"pl"})},
                                        {"rendererSmokeReady", Json::array({"main", true})}})}},
                        {{"contains", "/obs-settings.html"},
                         {"rpc", calls({{"obsGetStatus", Json::array()},
                                        {"rendererSmokeReady", Json::array({"obs", true})}})}}})}};
}

inline bool app_smoke_passed(const testing::ProcessResult& r) {
  return r.exit_code == 0 &&
         (r.out.ends_with("Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 "
                          "uruchomienia.\n") ||
          r.out.ends_with("Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 "
                          "uruchomienia.\r\n"));
}

// The fixture page's socket and its one push frame, as the browser reports them.
inline Json smoke_test_scenario() {
  const std::string frame = base64_encode(lab::fixture_push_frame());
  return {{"after_load",
           Json::array({{{"contains", "http://127.0.0.1:"},
                         {"events",
                          Json::array({{{"method", "Network.webSocketCreated"},
                                        {"params", {{"requestId", "W1"}, {"url", "$ws_origin/webcast/im/push/"}}}},
                                       {{"method", "Network.webSocketFrameReceived"},
                                        {"params",
                                         {{"requestId", "W1"},
                                          {"timestamp", 1.0},
                                          {"response",
                                           {{"opcode", 2}, {"mask", false}, {"payloadData", frame}}}}}}})}}})}};
}

// A passing --smoke-test: exit code 0, nothing on standard error, its six lines.
inline void expect_smoke_test_passed(const testing::ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "status Uruchomiono próbę fixture.");
  EXPECT_EQ(lines[1], "status Nasłuch CDP WebView2 aktywny.");
  std::vector<std::string> middle = {lines[2], lines[3]};
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"status WebView2 nawigacja: HTTP 200, wynik true.",
                                              "status Wykryto WebSocket LIVE."}));
  EXPECT_EQ(lines[4], "decoded Odebrano zdarzenie chat.");
  EXPECT_EQ(lines[5], "done Test lokalny zaliczony: zdarzenie z WebView2 przeszło przez natywny dekoder protobuf.");
}

}  // namespace velmora::desktop
