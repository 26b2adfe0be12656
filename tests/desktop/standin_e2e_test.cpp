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
#include "standin_installed.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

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

TEST(StandinExecutable, SmokeTestPassesItsSixLinesThroughTheCaptureRoad) {
  Installed installed(smoke_test_scenario());
  expect_smoke_test_passed(installed.run({"--smoke-test"}));
  // The capture window plays no sound.
  ASSERT_FALSE(installed.log().empty());
  const auto argv = installed.log().front();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--mute-audio"), argv.end()) << argv.dump();
}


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

// The user closes the start-up window at once, wherever it is: while the
// program sets it up (the first call of its set-up, the call that lets its
// page run) and once its page runs (the first status it shows). The stand-in
// closes it as a browser does for its user and, where it was started on the
// window (Windows), ends with it as Chromium does with its last window. The
// program ends with 0 and says nothing.
TEST(StandinExecutable, ClosingTheStartupWindowAtOnceQuitsSilently) {
#if !defined(_WIN32)
  // The program's own port: alone on a loopback of its own, whatever else runs here.
  if (!testing::in_own_network()) return testing::run_again_in_own_network();
#endif
  if (!desktop_can_run()) GTEST_SKIP() << "no notification area (wine without a display)";
  const std::vector<Json> moments = {{{"method", "Page.enable"}},
                                     {{"method", "Runtime.runIfWaitingForDebugger"}},
                                     {{"method", "Runtime.evaluate"}, {"contains", "__orvaneStartupStatus"}}};
  for (const Json& moment : moments) {
    SCOPED_TRACE(moment.dump());
    Installed installed(Json{{"close_on", moment}});
    const auto r = installed.run({}, kDesktopOnDisplay, kDesktopEnv);
    EXPECT_EQ(r.exit_code, 0) << r.err << installed.last_received();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(installed.received(moment.value("method", ""), moment.value("contains", "")));
  }
}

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
// the web client belongs, never a folder of the machine it was built on; both
// as the system writes paths.
TEST(StandinExecutable, AMissingWebClientIsLookedForBesideTheProgram) {
#ifdef _WIN32
  const std::string place = "resources\\web-client";
#else
  const std::string place = "resources/web-client";
#endif
  Installed installed(Json::object(), false);
  const auto r = installed.run({"--app-smoke"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "Velmora TT Nevri: Brakuje zasob\u00f3w VelmoraTT.\nVelmora TT Nevri: klienta WWW szukano w " +
                       utf8(installed.exe().parent_path() / "resources" / "web-client") +
                       " (brak index.html). Umie\u015b\u0107 go w " + place + " obok programu.\n");
}


}  // namespace
}  // namespace velmora::desktop
