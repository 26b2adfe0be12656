// The built program as Windows starts it: a windows program (no console window
// of its own) with its icon and version; its lines reach the streams it is
// given and, given none, the console of the program that started it; started
// from Explorer, with neither, a set-up failure is a message box with the
// line's own text.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "main/cli.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

std::wstring wide_of(const std::string& utf8) {
  const fs::path p(std::u8string(utf8.begin(), utf8.end()));
  return p.wstring();
}

std::string utf8_path(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The program started as Explorer starts it: no standard handles, nothing
// inherited, the environment given (entries "\x01unset" removed).
struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
  ~Started() {
    if (process == nullptr) return;
    ::TerminateProcess(process, 99);  // a failed test leaves nothing running
    ::CloseHandle(process);
  }
  // The exit code; nothing when it has not ended within the limit.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) const {
    if (::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return code;
  }
};

std::unique_ptr<Started> start_without_streams(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env,
                                               const fs::path& exe = fs::path(VELMORA_EXE)) {
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const auto& a : args) line += L" \"" + wide_of(a) + L"\"";
  std::wstring block;
  for (auto& entry : platform::environment_entries()) {
    if (!env.contains(entry.substr(0, entry.find('=')))) block += wide_of(entry) + L'\0';
  }
  for (const auto& [name, value] : env) {
    if (value != "\x01unset") block += wide_of(name + "=" + value) + L'\0';
  }
  block += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // all three null, as Explorer has them
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi)) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  auto started = std::make_unique<Started>();
  started->process = pi.hProcess;
  started->pid = pi.dwProcessId;
  return started;
}

bool has_desktop() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

// The version information of `file` as the file's properties show it: 1.1.2
// of Velmora TT by Orvane, in Polish.
void expect_version_info(const fs::path& file, const wchar_t* original_name, const wchar_t* description) {
  SCOPED_TRACE(file.filename().string());
  DWORD ignored = 0;
  std::vector<char> info(::GetFileVersionInfoSizeW(file.wstring().c_str(), &ignored));
  ASSERT_FALSE(info.empty()) << "no version resource";
  ASSERT_TRUE(::GetFileVersionInfoW(file.wstring().c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u);  // 1.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u);  // .2.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\041504B0\\") + name;
    if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) return std::wstring();
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"ProductName"), L"Velmora TT");
  EXPECT_EQ(text(L"CompanyName"), L"Orvane");
  EXPECT_EQ(text(L"ProductVersion"), L"1.1.2");
  EXPECT_EQ(text(L"FileVersion"), L"1.1.2");
  EXPECT_EQ(text(L"OriginalFilename"), original_name);
  EXPECT_EQ(text(L"FileDescription"), description);
}

TEST(WindowsProgram, IsAWindowsProgramWithItsIconAndVersion) {
  // The subsystem in the PE optional header (at the same place in PE32+),
  // within the file's first page.
  std::string image(4096, '\0');
  std::ifstream(fs::path(VELMORA_EXE), std::ios::binary).read(image.data(), static_cast<std::streamsize>(image.size()));
  std::uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 0x3C, sizeof pe);
  ASSERT_LT(pe + 24 + 70, image.size());
  ASSERT_EQ(image.compare(pe, 4, std::string("PE\0\0", 4)), 0);
  std::uint16_t subsystem = 0;
  std::memcpy(&subsystem, image.data() + pe + 24 + 68, sizeof subsystem);
  EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  const std::wstring exe = fs::path(VELMORA_EXE).wstring();
  expect_version_info(VELMORA_EXE, L"velmora-tt.exe", L"Velmora TT");

  // The icon group Explorer shows: the small sizes and the large one.
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  auto* directory = static_cast<const BYTE*>(::LockResource(::LoadResource(module, group)));
  ASSERT_NE(directory, nullptr);
  std::set<int> sides;
  std::uint16_t count = 0;
  std::memcpy(&count, directory + 4, sizeof count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const int side = directory[6 + 14 * i];
    sides.insert(side == 0 ? 256 : side);
  }
  EXPECT_TRUE(sides.contains(16) && sides.contains(32) && sides.contains(48) && sides.contains(256));
  ::FreeLibrary(module);
}

// The manifest Windows reads at the program's start: sharp at every display
// scale, each monitor its own; message boxes in the controls' current look;
// a program of Windows 10 and 11.
TEST(WindowsProgram, CarriesItsManifest) {
  const std::wstring exe = fs::path(VELMORA_EXE).wstring();
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  std::string manifest;
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    if (bytes != nullptr) manifest.assign(bytes, ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  // Each element with its attributes as one piece, blanks between them made one.
  std::string flat;
  for (const char c : manifest) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!blank || (!flat.empty() && flat.back() != ' ')) flat += blank ? ' ' : c;
  }
  for (const std::string& part : {
           std::string("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2"),
           std::string("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"),
           std::string("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
           std::string("publicKeyToken=\"6595b64144ccf1df\""),
           std::string("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
           std::string("<requestedExecutionLevel level=\"asInvoker\""),
       }) {
    EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << manifest;
  }
}

// The helper beside the program carries its version as the program does,
// described in Polish too (its letters read back whole from the file).
TEST(WindowsProgram, TheHelperCarriesItsVersion) {
  expect_version_info(fs::path(VELMORA_EXE).parent_path() / "velmora-audio-duck.exe", L"velmora-audio-duck.exe",
                      L"Velmora TT \u2013 pomocnik wyciszania d\u017awi\u0119ku");
}

// Redirected streams (CI, the smoke modes, a parent's pipes) are kept as
// they are: the lines arrive there.
TEST(WindowsProgram, ItsLinesReachTheStreamsItIsGiven) {
  const auto r = testing::run_process({utf8_path(VELMORA_EXE), "--no-such-mode"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, std::string(cli::kUsageLine) + "\n" + cli::kModesLine + "\n");
  EXPECT_EQ(r.out, "");
}

// Whether `shown` begins with `line`, each letter outside ASCII standing as
// one or two characters.
bool shows_at(std::wstring_view shown, std::wstring_view line) {
  if (line.empty()) return true;
  if (line[0] < 0x80) return !shown.empty() && shown[0] == line[0] && shows_at(shown.substr(1), line.substr(1));
  for (std::size_t n = 1; n <= 2 && n <= shown.size(); ++n) {
    if (shows_at(shown.substr(n), line.substr(1))) return true;
  }
  return false;
}

// Whether `shown` holds `line` somewhere: the C runtime writes standard
// error a byte at a time, and wine's console cannot join a UTF-8 letter
// split over two writes, so it shows two other characters for it.
bool shows_line(const std::wstring& shown, const std::string& line) {
  const std::wstring wanted = wide_of(line);
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shows_at(std::wstring_view(shown).substr(at), wanted)) return true;
  }
  return false;
}

// A console of the test's own, as cmd.exe's, for the programs it starts; the
// test's standard handles are given back afterwards.
struct OwnConsole {
  HANDLE saved[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                     ::GetStdHandle(STD_ERROR_HANDLE)};
  bool made = (::FreeConsole(), ::AllocConsole() != FALSE);
  ~OwnConsole() {
    ::FreeConsole();
    ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  }
};

// Started from a console with no streams of its own (as from cmd.exe), the
// program writes its lines to that console.
TEST(WindowsProgram, WithoutStreamsItsLinesGoToTheConsoleItWasStartedFrom) {
  OwnConsole console;
  if (!console.made) GTEST_SKIP() << "no console can be made here";
  auto started = start_without_streams({"--native-live-smoke"}, {});
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->wait(std::chrono::seconds(120)), std::optional<DWORD>(2));

  // What the console shows, row after row (a long line goes on in the next).
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen, &info));
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
  std::wstring shown(cells, L' ');
  DWORD read = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown.data(), cells, COORD{0, 0}, &read));
  ::CloseHandle(screen);
  shown.resize(read);
  const auto seen = fs::path(shown).u8string();
  // The two lines, each at the start of a row of its own.
  const auto width = static_cast<std::size_t>(info.dwSize.X);
  const auto first = shown.find(wide_of(cli::kNoNickLine));
  EXPECT_EQ(first, 0u) << std::string(seen.begin(), seen.end());
  EXPECT_TRUE(shows_line(shown.substr(std::min(width, shown.size())), cli::kNickHintLine))
      << std::string(seen.begin(), seen.end());
}

// Started from cmd.exe the program shares its console, whose code pages it
// sets to UTF-8 for its lines; cmd gets its own back (852, say, for Polish)
// once the program has ended.
TEST(WindowsProgram, TheConsoleGetsItsCodePagesBackAtExit) {
  OwnConsole console;
  if (!console.made) GTEST_SKIP() << "no console can be made here";
  ASSERT_TRUE(::SetConsoleOutputCP(852));
  ASSERT_TRUE(::SetConsoleCP(852));
  auto started = start_without_streams({"--native-live-smoke"}, {});
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->wait(std::chrono::seconds(120)), std::optional<DWORD>(2));
  EXPECT_EQ(::GetConsoleOutputCP(), 852u);
  EXPECT_EQ(::GetConsoleCP(), 852u);
}

// The dialog boxes of process `pid`, with their title and texts.
struct Dialog {
  HWND window = nullptr;
  std::wstring title;
  std::vector<std::wstring> texts;
};

std::wstring text_of(HWND window) {
  wchar_t buffer[2048] = {};
  DWORD_PTR length = 0;
  ::SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                        5000, &length);
  return buffer;
}

std::optional<Dialog> dialog_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        wchar_t name[16] = {};
        ::GetClassNameW(window, name, 16);
        if (owner != s->pid || std::wstring_view(name) != L"#32770" || !::IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return std::nullopt;
  Dialog d{search.found, text_of(search.found), {}};
  ::EnumChildWindows(
      search.found,
      [](HWND child, LPARAM param) -> BOOL {
        reinterpret_cast<Dialog*>(param)->texts.push_back(text_of(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&d));
  return d;
}

// The first box the program shows; nothing when it ends (or two minutes pass) first.
std::optional<Dialog> wait_for_dialog(const Started& started) {
  std::optional<Dialog> dialog;
  (void)testing::eventually(
      [&] { return (dialog = dialog_of(started.pid)).has_value() || started.wait(std::chrono::milliseconds(0)); },
      std::chrono::seconds(120));
  return dialog;
}

TEST(WindowsProgram, StartedFromExplorerASetUpFailureIsAMessageBox) {
  if (!has_desktop()) GTEST_SKIP() << "no desktop to show a message box on (wine without a display)";
  // No browser: Edge's folders and the registry's App Paths name none here.
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  const std::string empty = utf8_path(dir / "empty");
  const std::map<std::string, std::string> env = {{"VELMORA_BROWSER", "\x01unset"},
                                                  {"VELMORA_LAB_PROFILE_DIR", utf8_path(dir / "profile")},
                                                  {"ProgramFiles", empty},
                                                  {"ProgramFiles(x86)", empty},
                                                  {"LOCALAPPDATA", empty}};
  // With streams the failure is one line there, and the program ends at once.
  const auto piped = testing::run_process({utf8_path(VELMORA_EXE)}, env, std::chrono::seconds(120));
  ASSERT_EQ(piped.exit_code, 1) << piped.err;
  const std::string prefix = "Velmora TT Nevri: ";
  ASSERT_TRUE(piped.err.starts_with(prefix + "nie znaleziono przegl\u0105darki")) << piped.err;
  ASSERT_TRUE(piped.err.ends_with("\n"));
  const std::string failure = piped.err.substr(prefix.size(), piped.err.size() - prefix.size() - 1);

  // Without streams or a console to attach to (Explorer has none), the same
  // text waits in a message box until the user closes it.
  ::FreeConsole();
  auto started = start_without_streams({}, env);
  ASSERT_NE(started, nullptr);
  const std::optional<Dialog> dialog = wait_for_dialog(*started);
  ASSERT_TRUE(dialog.has_value()) << "the program ended without a message box";
  EXPECT_EQ(dialog->title, L"Velmora TT");
  // The line's text as a sentence: it begins with a capital letter.
  ASSERT_TRUE(failure.starts_with("nie "));
  EXPECT_NE(std::find(dialog->texts.begin(), dialog->texts.end(), wide_of("N" + failure.substr(1))),
            dialog->texts.end());
  EXPECT_FALSE(started->wait(std::chrono::milliseconds(0)).has_value());  // it waits for the user
  ::PostMessageW(dialog->window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_EQ(started->wait(std::chrono::seconds(60)), std::optional<DWORD>(1));
}

// Without its web client, started from Explorer: one box says what is
// missing and where it was looked for, and the program ends once it is closed.
TEST(WindowsProgram, AMissingWebClientIsOneMessageBox) {
  if (!has_desktop()) GTEST_SKIP() << "no desktop to show a message box on (wine without a display)";
  testing::TempDir dir;
  const fs::path exe = dir / "velmora-tt.exe";
  fs::copy_file(fs::path(VELMORA_EXE), exe);
  // A browser is found first: the stand-in.
  const std::map<std::string, std::string> env = {{"VELMORA_LAB_PROFILE_DIR", utf8_path(dir / "profile")},
                                                  {"VELMORA_BROWSER", utf8_path(VELMORA_STANDIN_EXE)}};
  ::FreeConsole();
  auto started = start_without_streams({"--app-smoke"}, env, exe);
  ASSERT_NE(started, nullptr);
  const std::optional<Dialog> dialog = wait_for_dialog(*started);
  ASSERT_TRUE(dialog.has_value()) << "the program ended without a message box";
  EXPECT_EQ(dialog->title, L"Velmora TT");
  const std::string text = "Brakuje zasob\u00f3w VelmoraTT.\nKlienta WWW szukano w " +
                           utf8_path(dir / "resources" / "web-client") +
                           " (brak index.html). Umie\u015b\u0107 go w resources\\web-client obok programu.";
  std::string shown;
  for (const auto& t : dialog->texts) shown += "\n" + utf8_path(fs::path(t));
  EXPECT_NE(std::find(dialog->texts.begin(), dialog->texts.end(), wide_of(text)), dialog->texts.end()) << shown;
  ::PostMessageW(dialog->window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // No second box: the program ends.
  std::optional<Dialog> second;
  std::optional<DWORD> code;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto shown = dialog_of(started->pid);
        if (shown && shown->window != dialog->window) second = shown;
        return second.has_value() || (code = started->wait(std::chrono::milliseconds(0))).has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(second.has_value()) << "a second box";
  EXPECT_EQ(code, std::optional<DWORD>(1));
}

}  // namespace
}  // namespace velmora::desktop
