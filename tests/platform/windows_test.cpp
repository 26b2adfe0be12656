// The Windows platform layer against the system itself (under wine in CI:
// see the README for what that proves and what it does not).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "native/lines/lines.hpp"
#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/protect.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/text_case.hpp"
#include "platform/win_util.hpp"
#include "support/eventually.hpp"
#include "support/file_faults.hpp"
#include "support/files.hpp"
#include "support/held_file_win.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::BusyWait;
using testing::HeldFile;
using testing::TempDir;

std::string read_all(const fs::path& p) { return velmora::testing::read_file(p); }

// Wine lacks a few things Windows does: where the rest of a case still runs
// under wine, the checks it cannot pass are left out at run time (see each
// use), and need a real Windows machine.
using testing::under_wine;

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
  auto kept = keep_file_aside(dir / "live-tools.json", "live-tools.damaged.json", KeepAside::move);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->filename(), "live-tools.damaged.json");
  EXPECT_FALSE(fs::exists(dir / "live-tools.json"));
}

// The steps a save and a load of the profile take on a held file: the
// replacement's rename, and the open of a read.
struct HeldStep {
  const char* name;
  testing::FileCall call;
  std::function<std::error_code(const fs::path&)> run;
};

std::vector<HeldStep> held_steps() {
  return {{"replace", testing::FileCall::rename,
           [](const fs::path& p) {
             auto r = write_file_atomic_sync(p, "new");
             return r ? std::error_code{} : r.error();
           }},
          {"read", testing::FileCall::open_read, [](const fs::path& p) {
             auto r = read_file_limited(p, 1024);
             return r ? std::error_code{} : r.error();
           }}};
}

TEST(WindowsFiles, AStepOnAFileAnotherProgramHoldsWaitsUntilItLetsGo) {
  // Long enough that only the letting go ends the wait, however busy the machine.
  const BusyWait wait(std::chrono::seconds(120));
  for (const auto& step : held_steps()) {
    SCOPED_TRACE(step.name);
    TempDir dir;
    const fs::path doc = dir / "user-data.json";
    ASSERT_TRUE(write_file_atomic_sync(doc, "old"));
    HeldFile other(doc);
    ASSERT_TRUE(other.held());
    testing::FileFaults counted;  // nothing fails: it only sees the step begin
    auto done = std::async(std::launch::async, [&] { return step.run(doc); });
    ASSERT_TRUE(testing::eventually([&] { return counted.calls(step.call) >= 1; }));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it did not wait";
    other.let_go();
    const std::error_code ec = done.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(counted.calls(step.call), 1);  // one call: the waiting is inside it
    EXPECT_EQ(read_all(doc), step.call == testing::FileCall::rename ? "new" : "old");
    EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{"user-data.json"});
  }
}

TEST(WindowsFiles, AFileHeldPastTheWaitIsInUseAndNothingIsLeftHalf) {
  const BusyWait wait(std::chrono::milliseconds(300));
  for (const auto& step : held_steps()) {
    SCOPED_TRACE(step.name);
    TempDir dir;
    const fs::path doc = dir.path() / path_from_utf8("Łukasz Żółć") / "user-data.json";
    fs::create_directories(doc.parent_path());
    ASSERT_TRUE(write_file_atomic_sync(doc, "old"));
    HeldFile other(doc);
    ASSERT_TRUE(other.held());
    const std::error_code ec = step.run(doc);
    EXPECT_EQ(ec, std::errc::device_or_resource_busy) << ec.message();
    EXPECT_EQ(file_cause(ec), FileCause::in_use);
    EXPECT_EQ(lines::file_failure_text(doc, ec),
              path_to_utf8(doc) +
                  ": plik jest używany przez inny program (np. antywirus albo program do kopii zapasowych): "
                  "zamknij go lub spróbuj ponownie za chwilę");
    other.let_go();
    EXPECT_EQ(read_all(doc), "old");
    EXPECT_EQ(testing::entry_names(doc.parent_path()), std::set<std::string>{"user-data.json"});
  }
}

TEST(WindowsFiles, PrivateFilesAreForThisUserAlone) {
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

TEST(WindowsFiles, LinksAreNotFollowedWhereAsked) {
  TempDir dir;
  std::ofstream(dir / "target.txt") << "private key";
  const fs::path link = dir / "link.txt";
  if (!::CreateSymbolicLinkW(link.c_str(), (dir / "target.txt").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system makes no symbolic link here (error " << ::GetLastError() << ")";
  }
  auto status = entry_status(link, false);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->kind, EntryKind::link);
  auto followed = entry_status(link, true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, EntryKind::regular);
  EXPECT_FALSE(open_no_follow(link));
  EXPECT_TRUE(open_no_follow(dir / "target.txt"));
  EXPECT_FALSE(create_private_file(link));
  EXPECT_EQ(read_all(dir / "target.txt"), "private key");
}

// A confined folder opens what lies inside it under its own names only, and
// nothing that a link leads out to.
TEST(WindowsFiles, AConfinedFolderOpensWhatLiesInsideOnly) {
  TempDir dir;
  const fs::path web = dir / "res" / "web-client";
  fs::create_directories(web / "sub");
  std::ofstream(web / "app.js") << "inside";
  std::ofstream(web / "sub" / "x.js") << "deeper";
  std::ofstream(dir / "res" / "secret.txt") << "outside";
  auto text_of = [](const ConfinedFolder& folder, const fs::path& name) -> std::string {
    auto fd = folder.open(name);
    if (!fd) return fd.error() == std::errc::cross_device_link ? "outside" : "error";
    auto st = entry_status(fd->get());
    if (!st || st->kind != EntryKind::regular) return st && st->kind == EntryKind::folder ? "folder" : "other";
    return read_exact_at(fd->get(), static_cast<std::size_t>(st->size), 0).value_or("unreadable");
  };
  ConfinedFolder folder(web);
  EXPECT_EQ(text_of(folder, "app.js"), "inside");
  EXPECT_EQ(text_of(folder, fs::path("sub") / "x.js"), "deeper");
  EXPECT_EQ(text_of(folder, "sub"), "folder");
  EXPECT_EQ(text_of(folder, "missing.js"), "error");
  // Names Windows also opens a file by are not its own.
  EXPECT_EQ(text_of(folder, "APP.JS"), "error");
  EXPECT_EQ(text_of(folder, "app.js."), "error");
  EXPECT_EQ(text_of(folder, "app.js "), "error");
  EXPECT_EQ(text_of(folder, fs::path("SUB") / "x.js"), "error");

  // Wine makes the link, but as one that it cannot follow itself.
  if (under_wine()) GTEST_SKIP() << "wine follows no symbolic link made through CreateSymbolicLinkW";
  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW((web / "passwd.txt").c_str(), (dir / "res" / "secret.txt").c_str(), unprivileged)) {
    GTEST_SKIP() << "this system makes no symbolic link here (error " << ::GetLastError() << ")";
  }
  ASSERT_TRUE(::CreateSymbolicLinkW((web / "linked").c_str(), (dir / "res").c_str(),
                                    unprivileged | SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(::CreateSymbolicLinkW((web / "same.js").c_str(), (web / "app.js").c_str(), unprivileged));
  EXPECT_EQ(text_of(folder, "passwd.txt"), "outside");
  EXPECT_EQ(text_of(folder, fs::path("linked") / "secret.txt"), "outside");
  // A link that stays inside names another file than the one asked for.
  EXPECT_EQ(text_of(folder, fs::path("linked") / "web-client" / "app.js"), "error");
  EXPECT_EQ(text_of(folder, "same.js"), "error");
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

// Windows' texts for its errors reach our lines and answers as UTF-8, letters
// intact, whichever way they are formatted: our own reading (error_text,
// write_failure_text) and Boost's (every socket error of Asio and Beast).
// Under a Polish system (the suite's wine prefix) the texts are Polish.
TEST(WindowsErrors, SystemTextsAreUtf8) {
  struct Case {
    DWORD code;
    const char* polish;  // wine's Polish text
  };
  // 10024: WSAEMFILE, a socket error.
  for (const Case c : {Case{ERROR_ACCESS_DENIED, "Odmówiono dostępu"},
                       Case{ERROR_SHARING_VIOLATION, "Naruszenie współdzielenia"},
                       Case{10024, "Zbyt dużo otwartych plików"}}) {
    SCOPED_TRACE(c.code);
    const std::string expected = testing::system_error_text(static_cast<int>(c.code));
    ASSERT_FALSE(expected.empty());
    if (testing::polish_wine()) {
      EXPECT_EQ(expected, c.polish);
    }
    EXPECT_EQ(error_text(std::error_code(static_cast<int>(c.code), std::system_category())), expected);
    EXPECT_EQ(boost::system::error_code(static_cast<int>(c.code), boost::system::system_category()).message(),
              expected);
  }
  // Not one of the errors we give a sentence of our own.
  EXPECT_EQ(lines::write_failure_text(std::error_code(ERROR_NOT_READY, std::system_category())),
            testing::system_error_text(ERROR_NOT_READY));
  // The portable codes are said as Windows says their counterparts, never
  // with the C runtime's English names.
  EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            testing::system_error_text(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(error_text(std::make_error_code(std::errc::device_or_resource_busy)),
            testing::system_error_text(ERROR_SHARING_VIOLATION));
}

// Windows' codes come down to the causes a person is told about, whether
// they arrive as Windows' own codes or as the portable ones the platform
// layer gives.
TEST(WindowsErrors, CodesComeDownToTheCausesPeopleAreTold) {
  const struct {
    DWORD code;
    FileCause cause;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, FileCause::path_not_found},    {ERROR_PATH_NOT_FOUND, FileCause::path_not_found},
      {ERROR_INVALID_DRIVE, FileCause::path_not_found},     {ERROR_ACCESS_DENIED, FileCause::access_denied},
      {ERROR_SHARING_VIOLATION, FileCause::in_use},         {ERROR_LOCK_VIOLATION, FileCause::in_use},
      {ERROR_DISK_FULL, FileCause::disk_full},              {ERROR_HANDLE_DISK_FULL, FileCause::disk_full},
      {ERROR_WRITE_PROTECT, FileCause::read_only},          {ERROR_INVALID_NAME, FileCause::invalid_name},
      {ERROR_BAD_PATHNAME, FileCause::invalid_name},        {ERROR_FILENAME_EXCED_RANGE, FileCause::invalid_name},
      {ERROR_NOT_READY, FileCause::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(file_cause(std::error_code(static_cast<int>(c.code), std::system_category())), c.cause);
    ::SetLastError(c.code);
    EXPECT_EQ(file_cause(win::last_error()), c.cause);
  }
}

// A Windows name may hold half of a UTF-16 pair; as text it reads with
// U+FFFD there (path::string() throws on it), whole pairs and letters outside
// ASCII as they are.
TEST(WindowsPaths, NamesReadAsUtf8EvenWithHalfAPair) {
  const fs::path half = fs::path(L"C:\\dane\\d\u017awi\u0119k-\xD800.mp3");
  EXPECT_THROW((void)half.filename().string(), std::exception);
  EXPECT_EQ(path_to_utf8(half.filename()), "d\u017awi\u0119k-\uFFFD.mp3");
  EXPECT_EQ(path_to_utf8(half), "C:\\dane\\d\u017awi\u0119k-\uFFFD.mp3");
  EXPECT_EQ(path_to_utf8(fs::path(L"\xDC00" L"a\xD83D\xDE00")), "\uFFFDa\U0001F600");
  EXPECT_EQ(path_to_utf8(path_from_utf8("Łukasz Żółć D'Amico")), "Łukasz Żółć D'Amico");
}

// Environment values are read wide: the text itself, not the ANSI code page's
// bytes of it; an empty value is a value, a missing one is none.
TEST(WindowsEnvironment, ValuesAreReadAsUtf8) {
  const std::string value = "C:\\Velmora dane \u017b\u00f3\u0142\u0107 D'Amico \u4e2d";
  ASSERT_TRUE(
      ::SetEnvironmentVariableW(L"VELMORA_TEST_WIDE", L"C:\\Velmora dane \u017b\u00f3\u0142\u0107 D'Amico \u4e2d"));
  EXPECT_EQ(environment_value("VELMORA_TEST_WIDE"), value);
  const std::string longer(5000, 'x');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_WIDE", std::wstring(5000, L'x').c_str()));
  EXPECT_EQ(environment_value("VELMORA_TEST_WIDE"), longer);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_WIDE", L""));
  EXPECT_EQ(environment_value("VELMORA_TEST_WIDE"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_TEST_WIDE", nullptr));
  EXPECT_EQ(environment_value("VELMORA_TEST_WIDE"), std::nullopt);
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
