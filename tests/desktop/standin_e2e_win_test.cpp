// The built program as a Windows user has it, with the stand-in browser:
// the opened package's program, a second copy, and the desktop's windows,
// tray and session end (wine draws them on a display).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_client.hpp"
#include "standin_installed.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// Run on its own once the package's own test has made the zip and opened it.
TEST(StandinExecutable, TheUnzippedPackageRunsItsSmokeTest) {
  Installed installed(smoke_test_scenario(), fs::path(VELMORA_PACKAGE_DIR));
  expect_smoke_test_passed(installed.run({"--smoke-test"}));
}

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
}  // namespace
}  // namespace velmora::desktop
