// The built executable's smoke modes with the stand-in browser
// (tests/support/standin_browser.cpp) in place of the real one: the program's
// own road from its start to its windows and back, on a system without a
// browser to drive (Windows under wine). The stand-in runs no page: what the
// pages' scripts would do (the bridge's calls, the capture page's socket) is
// its scenario, so the pages themselves are not checked here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "main/lab/fixture_server.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

std::string utf8(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::vector<std::string> lines_of(const std::string& text) {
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
  explicit Installed(const Json& scenario) {
    const fs::path exe = fs::path(VELMORA_EXE);
    exe_ = dir_.path() / exe.filename();
    fs::copy_file(exe, exe_);
    const fs::path web = dir_.path() / "resources" / "web-client";
    fs::create_directories(web);
    fs::copy(fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "web-client", web);
    std::ofstream(dir_ / "scenario.json", std::ios::binary) << scenario.dump();
  }
  fs::path profile() const { return dir_ / "profile"; }

  testing::ProcessResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {utf8(exe_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv,
                       {{"VELMORA_BROWSER", utf8(fs::path(VELMORA_STANDIN_EXE))},
                        {"VELMORA_STANDIN_SCRIPT", utf8(dir_ / "scenario.json")},
                        {"VELMORA_STANDIN_LOG", utf8(dir_ / "received.log")},
                        {"VELMORA_LAB_PROFILE_DIR", utf8(profile())},
                        {"VELMORA_LAB_SMOKE_CREATOR", "\x01unset"},
                        {"VELMORA_TIKTOK_WEB_BASE", "https://unreachable.invalid"},
                        {"DISPLAY", "\x01unset"},
                        {"WAYLAND_DISPLAY", "\x01unset"}},
                       std::chrono::seconds(180));
  }

  // What the stand-ins received (and the calls they made as the pages).
  std::vector<Json> log() const {
    std::ifstream in(dir_ / "received.log", std::ios::binary);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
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

Json calls(std::initializer_list<std::pair<const char*, Json>> list) {
  Json out = Json::array();
  for (const auto& [command, args] : list) out.push_back(Json::array({command, args}));
  return out;
}

TEST(StandinExecutable, AppSmokeGoesFromStartUpToTheMainAndObsWindows) {
  // The calls the bridge script makes in smoke mode once its checks passed.
  const Json scenario = {
      {"after_load",
       Json::array({{{"contains", "/?platform=desktop"},
                     {"rpc", calls({{"startupPhase", Json::array({"account"})},
                                    {"startupPhase", Json::array({"ready"})},
                                    {"getLiveTools", Json::array()},
                                    {"openObsSettings", Json::array({"pl"})},
                                    {"rendererSmokeReady", Json::array({"main", true})}})}},
                    {{"contains", "/obs-settings.html"},
                     {"rpc", calls({{"obsGetStatus", Json::array()},
                                    {"rendererSmokeReady", Json::array({"obs", true})}})}}})}};
  Installed installed(scenario);
  const auto r = installed.run({"--app-smoke"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 uruchomienia.\n") ||
              r.out.ends_with("Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 "
                              "uruchomienia.\r\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  // The start-up page came from the program, the web client from its server,
  // and the bridge's token (taken from the script the program installed)
  // opened the commands.
  EXPECT_TRUE(installed.received("Page.navigate", "http://velmora.localhost/startup.html"));
  EXPECT_TRUE(installed.received("Fetch.fulfillRequest", "\"responseCode\":200"));
  EXPECT_TRUE(installed.received("Page.navigate", "/obs-settings.html?lang=pl"));
  for (const char* command : {"startupPhase", "getLiveTools", "openObsSettings", "rendererSmokeReady", "obsGetStatus"}) {
    auto call = installed.rpc(command);
    ASSERT_TRUE(call) << command;
    EXPECT_EQ(call->value("status", 0), 200) << command << " " << call->dump();
  }
  EXPECT_EQ(Json::parse(installed.rpc("getLiveTools")->value("body", "{}")).value("mode", ""), "standard");
  EXPECT_EQ(Json::parse(installed.rpc("obsGetStatus")->value("body", "{}")).value("host", ""), "127.0.0.1");
  EXPECT_TRUE(fs::is_directory(installed.profile() / "desktop-webview"));
  EXPECT_TRUE(installed.received("Browser.close", ""));
}

TEST(StandinExecutable, SmokeTestPassesItsSixLinesThroughTheCaptureRoad) {
  // The fixture page's socket and its one push frame, as the browser reports them.
  const std::string frame = base64_encode(lab::fixture_push_frame());
  const Json scenario = {
      {"after_load",
       Json::array({{{"contains", "http://127.0.0.1:"},
                     {"events",
                      Json::array({{{"method", "Network.webSocketCreated"},
                                    {"params", {{"requestId", "W1"}, {"url", "$ws_origin/webcast/im/push/"}}}},
                                   {{"method", "Network.webSocketFrameReceived"},
                                    {"params",
                                     {{"requestId", "W1"},
                                      {"timestamp", 1.0},
                                      {"response", {{"opcode", 2}, {"mask", false}, {"payloadData", frame}}}}}}})}}})}};
  Installed installed(scenario);
  const auto r = installed.run({"--smoke-test"});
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
  // The capture window plays no sound.
  ASSERT_FALSE(installed.log().empty());
  const auto argv = installed.log().front();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--mute-audio"), argv.end()) << argv.dump();
}

}  // namespace
}  // namespace velmora::desktop
