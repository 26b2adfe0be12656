// The Windows platform layer against the system itself (under wine in CI:
// see the README for what that proves and what it does not).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/protect.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/text_case.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& p) { return velmora::testing::read_file(p); }

// Wine lacks a few things Windows does (see each use): those checks need a
// real Windows machine and are left out under wine, said in the output.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine draws a desktop (its shell's task bar among it) only on a display.
bool has_display() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

TEST(WindowsProtect, SealsForThisUserWithTheEntropyOnly) {
  const std::string secret("\0session token\xff", 15);
  auto sealed = protect_data(secret, "entropy-1");
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(sealed->find("session token"), std::string::npos);
  auto opened = unprotect_data(*sealed, "entropy-1");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, secret);

  auto other_entropy = unprotect_data(*sealed, "entropy-2");
  ASSERT_FALSE(other_entropy);
  EXPECT_EQ(other_entropy.error().code, ProtectErrc::invalid_data);

  // Wine's DPAPI leaves some bytes in the middle of the blob unchecked.
  std::vector<std::size_t> damaged_at = {0, sealed->size() - 1};
  if (!under_wine()) damaged_at.push_back(sealed->size() / 2);
  for (std::size_t at : damaged_at) {
    std::string damaged = *sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    auto r = unprotect_data(damaged, "entropy-1");
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().code, ProtectErrc::invalid_data);
  }
  EXPECT_FALSE(unprotect_data(sealed->substr(0, sealed->size() / 2), "entropy-1"));
}

TEST(WindowsFiles, ReplaceIsDurableAndKeepsReadersWorking) {
  TempDir dir;
  const fs::path target = dir / "user-data.json";
  ASSERT_TRUE(write_file_atomic_sync(target, "first"));
  // A reader holding the old file does not stop the replacement (wine's
  // rename has no POSIX semantics: there the reader lets go first).
  auto reader = open_for_reading(target);
  ASSERT_TRUE(reader);
  const bool hold = !under_wine();
  if (!hold) reader->reset();
  auto replaced = write_file_atomic_sync(target, "second, longer");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read_all(target), "second, longer");
  if (hold) {
    char buf[16] = {};
    auto n = read_some(reader->get(), buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "first");
  }
  // No temporary file is left beside it.
  EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{"user-data.json"});

  // Create-only placement keeps what is there.
  auto placed = place_new_file(dir / "new.bin", [](int fd) { return write_all(fd, "placed"); });
  ASSERT_TRUE(placed);
  EXPECT_EQ(read_all(dir / "new.bin"), "placed");
  ASSERT_TRUE(place_new_file(dir / "new.bin", [](int fd) { return write_all(fd, "other"); }));
  EXPECT_EQ(read_all(dir / "new.bin"), "placed");

  // A damaged file is kept aside under a free name, never over another.
  std::ofstream(dir / "live-tools.json") << "{broken";
  auto kept = keep_damaged_file(dir / "live-tools.json", "live-tools.damaged.json", KeepAside::move, "test file");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->filename(), "live-tools.damaged.json");
  EXPECT_FALSE(fs::exists(dir / "live-tools.json"));
}

TEST(WindowsFiles, PrivateFilesAreForThisUserAlone) {
  if (under_wine()) GTEST_SKIP() << "wine keeps no access list of its own on a file";
  TempDir dir;
  const fs::path file = dir / "secret.json";
  auto fd = create_private_file(file);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_FALSE(write_all(fd->get(), "token"));
  ASSERT_FALSE(fd->close());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would widen the access";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(sd);
}

// The known folders the profile lives in, and this program's own path.
TEST(WindowsFolders, KnownFoldersAndThisProgram) {
  auto local = local_data_dir();
  ASSERT_TRUE(local);
  EXPECT_TRUE(fs::is_directory(*local)) << local->string();
  ASSERT_TRUE(roaming_config_dir());
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->extension(), ".exe");
}

// This process's session-end window; null when it has none. (Programs run
// beside this one, the built executable among them, have their own.)
HWND own_session_window() {
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, L"VelmoraTTSessionEnd", nullptr)) != nullptr) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// A program with windows learns of a log-off or shutdown only through
// WM_QUERYENDSESSION and WM_ENDSESSION, sent to top-level windows.
TEST(WindowsEndRequests, TheSessionsEndStartsTheOrderlyEnd) {
  std::atomic<int> calls{0};
  {
    if (!has_display()) GTEST_SKIP() << "wine without a display makes no top-level window";
    EndRequests requests([&] { ++calls; }, std::chrono::minutes(5));
    // Made on a thread of its own: the start does not wait for it.
    HWND window = nullptr;
    ASSERT_TRUE(velmora::testing::eventually([&] {
      window = own_session_window();
      return window != nullptr;
    }));
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(calls.load(), 0);  // asking is not ending
    ASSERT_TRUE(::PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
    EXPECT_TRUE(velmora::testing::eventually([&] { return calls.load() == 1; }));
  }
  // Gone with its object: the window let go of the system.
  EXPECT_EQ(own_session_window(), nullptr);
  EXPECT_EQ(calls.load(), 1);
}

bool ends_within(ProcessId pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // already gone
  const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// A child started to end with us is in a job that ends with its last
// handle: dropping the child's object ends it and what it started.
TEST(WindowsProcess, DroppingAKillWithParentChildEndsItsTree) {
  ProcessId child_pid = -1;
  ProcessId grandchild = -1;
  // Their input stays open: only the job's end can end them.
  UniqueFd held_input;
  {
    auto input = make_pipe();
    auto output = make_pipe();
    ASSERT_TRUE(input && output);
    SpawnOptions o;
    o.argv = {VELMORA_PLATFORM_CHILD, "family"};
    o.descriptors = {{0, input->read.get()}, {1, output->write.get()}};
    o.null_stdio = true;
    o.kill_with_parent = true;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error().message();
    input->read.reset();
    output->write.reset();
    held_input = std::move(input->write);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      auto n = read_some(output->read.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    ASSERT_TRUE(text.starts_with("pid ")) << text;
    grandchild = std::stoll(text.substr(4));
    child_pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  EXPECT_TRUE(ends_within(child_pid, std::chrono::seconds(30)));
  EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmora::platform
