// The browser the window layer starts on Windows: Edge, else the other Chromium
// browsers a user may have, as the registry's App Paths name them, in a fixed
// order. The registry is the real one of this (wine) system: each case's keys
// live under a key of its own, which this process's HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE stand for while the case runs (RegOverridePredefKey),
// so nothing of the machine's own is read or changed and the key goes after.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/random.hpp"
#include "platform/webview/system.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform::webview {
namespace {

namespace fs = std::filesystem;

enum class Root { user, machine };

class PrivateRegistry {
 public:
  PrivateRegistry() {
    const std::string tag = random_hex(8).value_or("0");
    base_ = L"Software\\VelmoraTest-" + std::wstring(tag.begin(), tag.end());
    for (int i = 0; i < 2; ++i) {
      const std::wstring key = base_ + (i == 0 ? L"\\user" : L"\\machine");
      if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &roots_[i],
                            nullptr) != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot create the test's registry key";
      }
    }
    ::RegOverridePredefKey(HKEY_CURRENT_USER, roots_[0]);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, roots_[1]);
  }
  ~PrivateRegistry() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    for (HKEY k : roots_) {
      if (k != nullptr) ::RegCloseKey(k);
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
  }
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

  // The App Paths entry of `program`, its default value `value`.
  void app_path(Root root, const std::wstring& program, const std::wstring& value) {
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + program;
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(::RegSetKeyValueW(roots_[root == Root::user ? 0 : 1], key.c_str(), nullptr, REG_SZ, value.c_str(), bytes),
              ERROR_SUCCESS);
  }

 private:
  std::wstring base_;
  HKEY roots_[2] = {nullptr, nullptr};
};

struct Entry {
  Root root;
  const wchar_t* program;
  const char* file;   // the file made for it in the case's folder; null: a path to nothing
  bool quoted = false;
};

TEST(WindowsBrowserSearch, EdgeThenChromeBraveAndChromiumThroughAppPaths) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* found;  // the file found; null: none
  };
  const std::vector<Case> cases = {
      {"Chrome of the machine alone", {{Root::machine, L"chrome.exe", "chrome.exe"}}, "chrome.exe"},
      {"Edge before a user's Chrome",
       {{Root::user, L"chrome.exe", "chrome.exe"}, {Root::machine, L"msedge.exe", "msedge.exe"}},
       "msedge.exe"},
      {"Chrome before Brave before Chromium",
       {{Root::user, L"chromium.exe", "chromium.exe"}, {Root::machine, L"brave.exe", "brave.exe"},
        {Root::machine, L"chrome.exe", "chrome.exe", true}},
       "chrome.exe"},
      {"Brave before Chromium", {{Root::user, L"chromium.exe", "chromium.exe"}, {Root::user, L"brave.exe", "brave.exe"}},
       "brave.exe"},
      {"the user's entry before the machine's",
       {{Root::machine, L"brave.exe", "brave-machine.exe"}, {Root::user, L"brave.exe", "brave-user.exe"}},
       "brave-user.exe"},
      {"an entry naming a removed browser is passed over",
       {{Root::user, L"msedge.exe", nullptr}, {Root::machine, L"chrome.exe", nullptr},
        {Root::user, L"chromium.exe", "chromium.exe"}},
       "chromium.exe"},
      {"none", {{Root::user, L"firefox.exe", "firefox.exe"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Edge's usual folders are looked at too: here they hold nothing.
    const auto empty = (dir / "empty").u8string();
    const std::string folder(empty.begin(), empty.end());
    testing::ScopedEnv program_files("ProgramFiles", folder);
    testing::ScopedEnv program_files_x86("ProgramFiles(x86)", folder);
    testing::ScopedEnv local("LOCALAPPDATA", folder);
    testing::ScopedEnv named("VELMORA_BROWSER", std::nullopt);
    PrivateRegistry registry;
    for (const auto& e : c.entries) {
      const fs::path file = dir / (e.file != nullptr ? e.file : "removed.exe");
      if (e.file != nullptr) std::ofstream(file) << "MZ";
      const std::wstring path = file.wstring();
      registry.app_path(e.root, e.program, e.quoted ? L"\"" + path + L"\"" : path);
    }
    const auto found = find_browser();
    if (c.found == nullptr) {
      ASSERT_FALSE(found.has_value()) << found->string();
      continue;
    }
    ASSERT_TRUE(found.has_value());
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(*found, dir / c.found, ec)) << found->string();
  }
}

// VELMORA_BROWSER, the developer's override, wins over every entry.
TEST(WindowsBrowserSearch, TheNamedBrowserWins) {
  testing::TempDir dir;
  PrivateRegistry registry;
  std::ofstream(dir / "msedge.exe") << "MZ";
  registry.app_path(Root::user, L"msedge.exe", (dir / "msedge.exe").wstring());
  testing::ScopedEnv named("VELMORA_BROWSER", "C:\\dev\\chromium\\chrome.exe");
  const auto found = find_browser();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->wstring(), L"C:\\dev\\chromium\\chrome.exe");
}

}  // namespace
}  // namespace velmora::platform::webview
