// The built executable's smoke modes with the stand-in browser
// (tests/support/standin_browser.cpp) in place of the real one: the program's
// own road from its start to its windows and back, on a system without a
// browser to drive (Windows under wine). The stand-in runs no page: what the
// pages' scripts would do (the bridge's calls, the capture page's socket) is
// its scenario, so the pages themselves are not checked here.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "main/lab/fixture_server.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_client.hpp"
#if !defined(_WIN32)
#include "support/own_network.hpp"
#endif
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
    return run_process(argv, environment(on_display, extra), std::chrono::seconds(180));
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

Json calls(std::initializer_list<std::pair<const char*, Json>> list) {
  Json out = Json::array();
  for (const auto& [command, args] : list) out.push_back(Json::array({command, args}));
  return out;
}

// The calls the bridge script makes in smoke mode once its checks passed.
Json app_smoke_scenario() {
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

bool app_smoke_passed(const testing::ProcessResult& r) {
  return r.exit_code == 0 &&
         (r.out.ends_with("Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 "
                          "uruchomienia.\n") ||
          r.out.ends_with("Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 "
                          "uruchomienia.\r\n"));
}

TEST(StandinExecutable, AppSmokeGoesFromStartUpToTheMainAndObsWindows) {
  Installed installed(app_smoke_scenario());
  const auto r = installed.run({"--app-smoke"});
  EXPECT_TRUE(app_smoke_passed(r)) << r.exit_code << "\n" << r.out << r.err;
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

// The fixture page's socket and its one push frame, as the browser reports them.
Json smoke_test_scenario() {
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
void expect_smoke_test_passed(const testing::ProcessResult& r) {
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

TEST(StandinExecutable, SmokeTestPassesItsSixLinesThroughTheCaptureRoad) {
  Installed installed(smoke_test_scenario());
  expect_smoke_test_passed(installed.run({"--smoke-test"}));
  // The capture window plays no sound.
  ASSERT_FALSE(installed.log().empty());
  const auto argv = installed.log().front();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--mute-audio"), argv.end()) << argv.dump();
}

#if defined(VELMORA_PACKAGE_DIR)
// Run on its own once the package's own test has made the zip and opened it.
TEST(StandinExecutable, TheUnzippedPackageRunsItsSmokeTest) {
  Installed installed(smoke_test_scenario(), fs::path(VELMORA_PACKAGE_DIR));
  expect_smoke_test_passed(installed.run({"--smoke-test"}));
}
#endif

using tcp = boost::asio::ip::tcp;

// Holds 127.0.0.1:`port` as most programs hold a port: bound and listening,
// no options. Empty when the port cannot be had.
std::unique_ptr<tcp::acceptor> hold_port(boost::asio::io_context& io, std::uint16_t port) {
  auto holder = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  holder->open(tcp::v4(), ec);
  if (!ec) holder->bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (!ec) holder->listen(1, ec);
  if (ec) return nullptr;
  return holder;
}

bool accepts_on(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

// The desktop itself (not its smoke mode): on Windows its tray needs wine's
// notification area, on a display; Linux's runs headless.
#if defined(_WIN32)
constexpr bool kDesktopOnDisplay = true;
bool desktop_can_run() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }
const std::map<std::string, std::string> kDesktopEnv = {};
#else
constexpr bool kDesktopOnDisplay = false;
bool desktop_can_run() { return true; }
const std::map<std::string, std::string> kDesktopEnv = {{"VELMORA_HEADLESS", "1"}};
#endif

// The desktop's port held by another program, or by a copy of ours already
// running: either way the program says the port is taken and what to do,
// and ends with code 1.
TEST(StandinExecutable, ATakenDesktopPortIsSaidAsTaken) {
#if !defined(_WIN32)
  // The program's own port: alone on a loopback of its own, whatever else runs here.
  if (!testing::in_own_network()) return testing::run_again_in_own_network();
#endif
  if (!desktop_can_run()) GTEST_SKIP() << "no notification area (wine without a display)";
  const std::string taken =
      "Velmora TT Nevri: port 47931 na 127.0.0.1 jest zaj\u0119ty. Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij "
      "drug\u0105 kopi\u0119 programu (albo program, kt\u00f3ry zaj\u0105\u0142 ten port) i uruchom ponownie.\n";
  Installed second(Json::object());
  {
    boost::asio::io_context io;
    auto holder = hold_port(io, 47931);
    ASSERT_TRUE(holder) << "47931 is taken before the test";
    const auto r = second.run({}, kDesktopOnDisplay, kDesktopEnv);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, taken);
  }
  Installed first(Json::object());
  auto running = first.start({}, kDesktopOnDisplay, kDesktopEnv);
  ASSERT_TRUE(running);
  std::optional<platform::ExitStatus> ended;
  ASSERT_TRUE(testing::eventually([&] { return (ended = running->try_wait()) || accepts_on(47931); },
                                  std::chrono::seconds(120)));
  ASSERT_FALSE(ended) << "the first copy ended with " << ended->code;
  const auto r = second.run({}, kDesktopOnDisplay, kDesktopEnv);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, taken);
  running->kill();
  (void)running->wait();
}

#if defined(_WIN32)
// A second copy on a profile whose browser folder the first copy's browser
// holds (its lockfile, as Edge holds it): the line names the first copy, the
// process a user should end, whose browser ends with it.
TEST(StandinExecutable, ASecondCopyIsToldThePidOfTheFirst) {
  Installed installed(Json::object());
  auto first = installed.start({"--app-smoke"});
  ASSERT_TRUE(first);
  const fs::path folder = installed.profile() / "desktop-webview";
  std::optional<platform::ExitStatus> ended;
  // Held: opening it for writing is refused while the browser runs.
  const bool held = testing::eventually(
      [&] {
        if ((ended = first->try_wait())) return true;
        HANDLE h = ::CreateFileW((folder / L"lockfile").c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        return h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(held);
  ASSERT_FALSE(ended) << "the first copy ended with " << ended->code;
  const auto r = installed.run({"--app-smoke"});
  first->kill();
  (void)first->wait();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "Velmora TT Nevri: folder przegl\u0105darki " + utf8(folder) +
                       " jest w u\u017cyciu przez inny proces (pid " + std::to_string(first->pid()) +
                       "). Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij drug\u0105 kopi\u0119 programu i spr\u00f3buj "
                       "ponownie.\n");
}
#endif

// The relay's port held by another program: the application starts all the
// same, and one line names the port and a command that shows who holds it.
TEST(StandinExecutable, ATakenRelayPortIsSaidWithWhatToRun) {
#if !defined(_WIN32)
  // The program's own port: alone on a loopback of its own, whatever else runs here.
  if (!testing::in_own_network()) return testing::run_again_in_own_network();
#endif
  boost::asio::io_context io;
  auto holder = hold_port(io, 21225);
  ASSERT_TRUE(holder) << "21225 is taken before the test";
  Installed installed(app_smoke_scenario());
  fs::create_directories(installed.profile() / "desktop-data");
  std::ofstream(installed.profile() / "desktop-data" / "live-tools.json", std::ios::binary)
      << R"({"mode":"standard","relayEnabled":true,"token":")" << std::string(64, 'a') << R"("})";
  const auto r = installed.run({"--app-smoke"});
  EXPECT_TRUE(app_smoke_passed(r)) << r.exit_code << "\n" << r.out << r.err;
#if defined(_WIN32)
  const std::string check = "netstat -ano | findstr :21225";
#else
  const std::string check = "ss -ltnp 'sport = :21225'";
#endif
  EXPECT_EQ(r.err,
            "Velmora TT Nevri: przeka\u017anik LIVE jest wy\u0142\u0105czony, bo port 21225 na 127.0.0.1 jest "
            "zaj\u0119ty przez inny program. Zamknij ten program (sprawdzi to: " +
                check +
                ") i zapisz ustawienia narz\u0119dzi LIVE ponownie; przeka\u017anik spr\u00f3buje wtedy jeszcze raz.\n");
}

// VELMORA_LAB_PROFILE_DIR is used as written: letters outside ASCII, a space
// and an apostrophe, whatever the system's code page.
TEST(StandinExecutable, TheProfileVariableIsUsedAsWritten) {
  Installed installed(app_smoke_scenario());
  const std::string name = "Velmora dane \u017b\u00f3\u0142\u0107 D'Amico";
  const fs::path profile = installed.profile() / path_from_utf8(name);
  const auto r = installed.run({"--app-smoke"}, false, {{"VELMORA_LAB_PROFILE_DIR", utf8(profile)}});
  EXPECT_TRUE(app_smoke_passed(r)) << r.exit_code << "\n" << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(profile / "desktop-webview"));
  EXPECT_EQ(testing::entry_names(installed.profile()), std::set<std::string>{name});
}

// A profile variable whose folder cannot be made (a file on the way; on
// Windows a drive that is not there) ends the start with one sentence that
// names the folder and the cause, whether the browser starts headless (the
// smoke run) or with a window (the desktop, which writes its start page first).
TEST(StandinExecutable, AProfileFolderThatCannotBeMadeIsSaidWithItsCause) {
  Installed installed(Json::object());
  fs::create_directories(installed.profile());
  const fs::path file = installed.profile() / "plik";
  std::ofstream(file, std::ios::binary) << "x";
  const std::string not_found =
      ": nie ma takiego folderu ani dysku (albo po drodze jest plik zamiast folderu): sprawd\u017a \u015bcie\u017ck\u0119.\n";
  struct Case {
    const char* name;
    fs::path profile;
    fs::path named;  // the folder the sentence names
  };
  std::vector<Case> cases = {{"under a file", file / "Velmora", file / "Velmora"}};
#if defined(_WIN32)
  // Wine maps C: and Z: only; a user's missing drive is one that is not there.
  ASSERT_EQ(::GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  cases.push_back({"a missing drive", fs::path(L"Q:\\Velmora TT"), fs::path(L"Q:\\")});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = "Velmora TT Nevri: nie mo\u017cna utworzy\u0107 folderu danych przegl\u0105darki: " +
                                 utf8(c.named) + not_found;
    const auto smoke = installed.run({"--app-smoke"}, false, {{"VELMORA_LAB_PROFILE_DIR", utf8(c.profile)}});
    EXPECT_EQ(smoke.exit_code, 1) << smoke.out;
    EXPECT_EQ(smoke.err, expected);
    if (!desktop_can_run()) continue;
    std::map<std::string, std::string> env = kDesktopEnv;
    env["VELMORA_LAB_PROFILE_DIR"] = utf8(c.profile);
    const auto desktop = installed.run({}, kDesktopOnDisplay, env);
    EXPECT_EQ(desktop.exit_code, 1) << desktop.out;
    EXPECT_EQ(desktop.err, expected);
  }
}

// Without its web client the program names the folder beside itself, where
// the web client belongs, never a folder of the machine it was built on.
TEST(StandinExecutable, AMissingWebClientIsLookedForBesideTheProgram) {
  Installed installed(Json::object(), false);
  const auto r = installed.run({"--app-smoke"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "Velmora TT Nevri: Brakuje zasob\u00f3w VelmoraTT.\nVelmora TT Nevri: klienta WWW szukano w " +
                       utf8(installed.exe().parent_path() / "resources" / "web-client") +
                       " (brak index.html). Umie\u015b\u0107 go w resources/web-client obok programu.\n");
}

#if defined(_WIN32)
// The top-level window of class `cls` whose title holds `part` and whose
// process passes `owner`; null when there is none.
HWND find_window(const wchar_t* cls, const std::wstring& part, const std::function<bool(DWORD)>& owner) {
  struct Search {
    const wchar_t* cls;
    const std::wstring* part;
    const std::function<bool(DWORD)>* owner;
    HWND found = nullptr;
  } search{cls, &part, &owner};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[256] = {};
        wchar_t title[1024] = {};
        ::GetClassNameW(window, name, 256);
        ::GetWindowTextW(window, title, 1024);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (std::wstring_view(name) != s->cls || std::wstring_view(title).find(*s->part) == std::wstring_view::npos ||
            !(*s->owner)(pid)) {
          return TRUE;
        }
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Whether process `pid` runs the program at `exe`.
bool runs(DWORD pid, const fs::path& exe) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  const bool ok = ::QueryFullProcessImageNameW(process, 0, image, &size);
  ::CloseHandle(process);
  std::error_code ec;
  return ok && fs::equivalent(fs::path(image), exe, ec);
}

// The desktop as a Windows user has it, the stand-in's pages as real windows:
// the close button with the tray option on hides the main window out of the
// task bar, the tray icon's click brings it back, and the session's end (a
// log-off) ends the program in order, its browser closed.
TEST(StandinExecutable, CloseHidesToTheTrayAndTheSessionsEndQuitsInOrder) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) GTEST_SKIP() << "no notification area (wine without a display)";
  const Json scenario = {
      {"windows", true},
      {"after_load",
       Json::array({{{"contains", "/?platform=desktop"},
                     {"rpc", calls({{"startupPhase", Json::array({"account"})},
                                    {"startupPhase", Json::array({"ready"})}})}}})}};
  Installed installed(scenario);
  auto run = std::async(std::launch::async, [&] { return installed.run({}, true); });
  auto ended = [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

  // The program's own hidden window, which the session's end reaches.
  HWND session = nullptr;
  DWORD pid = 0;
  ASSERT_TRUE(testing::eventually([&] {
    session = find_window(L"VelmoraTTSessionEnd", L"", [&](DWORD p) { return runs(p, installed.exe()); });
    return session != nullptr || ended();
  }));
  ASSERT_NE(session, nullptr) << run.get().err;
  ::GetWindowThreadProcessId(session, &pid);
  // A failed check below ends the program too (in order), not at its time limit.
  struct EndOnExit {
    HWND session;
    ~EndOnExit() { ::PostMessageW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); }
  } end_on_exit{session};

  // The main window, once the web client said it is ready and the program
  // told the page it is shown (the start-up window gone).
  HWND main = nullptr;
  ASSERT_TRUE(testing::eventually([&] {
    main = find_window(L"VelmoraStandinPage", L"platform=desktop", [](DWORD) { return true; });
    return (main != nullptr && installed.received("Runtime.evaluate", "velq-desktop-shown")) || ended();
  }));
  EXPECT_TRUE(::IsWindowVisible(main));
  ASSERT_FALSE(ended()) << run.get().err;
  ASSERT_NE(main, nullptr);

  // The close button: the page's guard asks, the program refuses and hides.
  ASSERT_TRUE(::PostMessageW(main, WM_CLOSE, 0, 0));
  EXPECT_TRUE(testing::eventually([&] { return !::IsWindowVisible(main) || ended(); })) << installed.last_received();
  EXPECT_FALSE(ended());
  EXPECT_TRUE(::IsWindow(main));
  EXPECT_TRUE(installed.received("Page.handleJavaScriptDialog", "\"accept\":false"));
  wchar_t title[256] = {};
  ::GetWindowTextW(main, title, 256);
  EXPECT_EQ(std::wstring_view(title).find(L"velmora-window-"), std::wstring_view::npos);  // the marker is gone

  // The tray icon's left click (its hidden window gets the shell's notification).
  HWND tray = nullptr;
  while ((tray = ::FindWindowExW(nullptr, tray, L"VelmoraTrayWindow", nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(tray, &owner);
    if (owner == pid) break;
  }
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(::PostMessageW(tray, WM_APP + 1, 1, WM_LBUTTONUP));
  EXPECT_TRUE(testing::eventually([&] { return ::IsWindowVisible(main) || ended(); })) << installed.last_received();
  EXPECT_FALSE(ended());

  // A log-off: asked, then told; the orderly end closes the browser.
  EXPECT_EQ(::SendMessageW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  ASSERT_TRUE(::PostMessageW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  const auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(installed.received("Browser.close", ""));
}

// The session token of the bridge the program installed, from what the
// stand-in received.
std::string bridge_token(const Installed& installed) {
  for (const auto& m : installed.log()) {
    if (!m.is_object() || m.value("method", "") != "Page.addScriptToEvaluateOnNewDocument") continue;
    const std::string source = m["params"].value("source", "");
    if (const auto at = source.find("installBridge(\""); at != std::string::npos) {
      return source.substr(at + 15, source.find('"', at + 15) - at - 15);
    }
  }
  return {};
}

// The tray's "Zakończ" while the web client saves a large document and has
// begun to send the next: the program ends in order, with code 0, within
// the limit of its end (the services' 7 s and the rest's 8 s), and the
// document saved before is whole.
TEST(StandinExecutable, TheTraysQuitDuringALargeSaveEndsWithinTheLimit) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) GTEST_SKIP() << "no notification area (wine without a display)";
  const Json scenario = {
      {"windows", true},
      {"after_load",
       Json::array({{{"contains", "/?platform=desktop"},
                     {"rpc", calls({{"startupPhase", Json::array({"ready"})}})}}})}};
  Installed installed(scenario);
  auto run = std::async(std::launch::async, [&] { return installed.run({}, true); });
  auto ended = [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::string token;
  ASSERT_TRUE(testing::eventually([&] {
    if (token.empty()) token = bridge_token(installed);
    return (!token.empty() && installed.received("Runtime.evaluate", "velq-desktop-shown")) || ended();
  }));
  ASSERT_FALSE(ended()) << run.get().err;
  HWND tray = nullptr;
  DWORD pid = 0;
  ASSERT_TRUE(testing::eventually([&] {
    HWND w = nullptr;
    while ((w = ::FindWindowExW(nullptr, w, L"VelmoraTrayWindow", nullptr)) != nullptr) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(w, &owner);
      if (runs(owner, installed.exe())) {
        tray = w;
        pid = owner;
      }
    }
    return tray != nullptr;
  }));
  // A test that fails below still ends the program (not only at its time limit).
  struct EndOnExit {
    DWORD pid;
    std::future<testing::ProcessResult>* run;
    ~EndOnExit() {
      if (!run->valid() || run->wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        ::TerminateProcess(p, 99);
        ::CloseHandle(p);
      }
    }
  } end_on_exit{pid, &run};

  const std::string value(40u << 20, 'v');
  const std::string body = "[{\"velq-large\":\"" + value + "\"}]";
  auto save_head = [&](std::size_t length) {
    return "POST /__nevri/rpc/saveUserData HTTP/1.1\r\nHost: 127.0.0.1:47931\r\nx-velmora-desktop: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  testing::RawHttpClient client(47931);
  client.send(save_head(body.size()) + body);
  auto saved = client.read_response();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body(), "true");
  // The web client reads the document back and is slow to take it (its
  // page is busy), and the next save has begun: its head and a part of its
  // body are sent.
  testing::RawHttpClient reader(47931, 4096);
  reader.send("POST /__nevri/rpc/loadUserData HTTP/1.1\r\nHost: 127.0.0.1:47931\r\nx-velmora-desktop: " + token +
              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  testing::RawHttpClient second(47931);
  second.send(save_head(body.size()) + body.substr(0, 8u << 20));

  const auto quit_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(2, 0), 0));  // the menu's second item, "Zakończ"
  const bool ended_in_time = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit_at);
  ASSERT_TRUE(ended_in_time) << "still running " << took.count() << " ms after the quit";
  const auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::printf("The program ended %lld ms after the tray's quit\n", static_cast<long long>(took.count()));
  // The first document is whole.
  auto stored = read_file_limited(installed.profile() / "desktop-data" / "canonical-user-data.json", 64u << 20);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(value), std::string::npos);
}
#endif

}  // namespace
}  // namespace velmora::desktop
