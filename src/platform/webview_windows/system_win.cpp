// The window layer on Windows: Microsoft Edge, its folder lock, overlapped pipes.
#include <windows.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string_view>
#include <thread>

#include "platform/webview.hpp"
#include "platform/webview/pipe_stream.hpp"
#include "platform/webview/system.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform::webview {

namespace {

// The path an App Paths key gives for a program, or nothing.
std::optional<std::filesystem::path> app_path(HKEY root, const wchar_t* program) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  DWORD size = 0;
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(::wcsnlen(value.c_str(), value.size()));
  // Some installers write the path in quotes.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return std::filesystem::path(value);
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// A Windows session always has its desktop.
bool display_available() { return true; }
std::optional<std::string> unreachable_display() { return std::nullopt; }

bool runs_as_root() { return false; }

bool browser_windows_reachable() { return true; }

void* find_browser_window(ProcessId browser, const std::string& marker) {
  struct Search {
    DWORD pid;
    std::wstring marker;
    HWND found = nullptr;
  } search{static_cast<DWORD>(browser), win::widen(marker)};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid != s->pid) return TRUE;
        wchar_t title[512] = {};
        ::GetWindowTextW(window, title, static_cast<int>(std::size(title)));
        if (std::wstring_view(title).find(s->marker) == std::wstring_view::npos) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool set_browser_window_hidden(void* window, bool hidden) {
  const auto w = static_cast<HWND>(window);
  if (!::IsWindow(w)) return false;
  // Async: a browser whose interface thread is busy never holds ours.
  ::ShowWindowAsync(w, hidden ? SW_HIDE : SW_SHOW);
  return true;
}

bool set_browser_window_frame(void* window, bool decorations, bool resizable) {
  const auto w = static_cast<HWND>(window);
  if (!::IsWindow(w)) return false;
  // A style change waits for the browser's interface thread, which a busy
  // browser may hold: it is made on a thread of its own.
  std::thread([w, decorations, resizable] {
    LONG_PTR style = ::GetWindowLongPtrW(w, GWL_STYLE);
    if (!decorations) style &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!resizable) style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    ::SetWindowLongPtrW(w, GWL_STYLE, style);
    // The frame is measured again; the outer rectangle stays where the
    // browser put it.
    ::SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }).detach();
  return true;
}

std::optional<std::array<int, 4>> screen_work_area() {
  RECT r{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0) || r.right <= r.left || r.bottom <= r.top) {
    return std::nullopt;
  }
  return std::array<int, 4>{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                            static_cast<int>(r.bottom)};
}

std::expected<std::filesystem::path, NoBrowser> find_browser() {
  if (const wchar_t* named = ::_wgetenv(L"VELMORA_BROWSER"); named != nullptr && named[0] != L'\0') {
    return std::filesystem::path(named);
  }
  // Edge registers itself for the user or the machine; else its usual folders.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto p = app_path(root, L"msedge.exe"); p && is_file(*p)) return *p;
  }
  const std::filesystem::path tail = std::filesystem::path(L"Microsoft") / L"Edge" / L"Application" / L"msedge.exe";
  for (const wchar_t* folder : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const wchar_t* base = ::_wgetenv(folder);
    if (base == nullptr || base[0] == L'\0') continue;
    const auto p = std::filesystem::path(base) / tail;
    if (is_file(p)) return p;
  }
  // Edge can be removed (in the European Economic Area): then the other
  // Chromium browsers a user may have, each registered the way Edge is.
  for (const wchar_t* program : {L"chrome.exe", L"brave.exe", L"chromium.exe"}) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (auto p = app_path(root, program); p && is_file(*p)) return *p;
    }
  }
  return std::unexpected(NoBrowser{});
}

namespace {

// The full path of the program process `pid` runs; empty when it cannot be read.
std::wstring image_of(DWORD pid) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}

// The other copy of this program (the same file), when exactly one runs: the
// folder's lock names no process, and the browser ends with the copy that
// started it, so that copy is the one a user should end.
std::optional<long long> other_copy() {
  const std::wstring self = image_of(::GetCurrentProcessId());
  if (self.empty()) return std::nullopt;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<long long> found;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) continue;
    const std::wstring image = image_of(entry.th32ProcessID);
    if (image.empty() || ::CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), self.c_str(),
                                                static_cast<int>(self.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    if (found) return std::nullopt;  // which of them holds the folder is not known
    found = static_cast<long long>(entry.th32ProcessID);
  }
  return found;
}

}  // namespace

std::optional<FolderInUse> folder_in_use(const std::filesystem::path& dir, const std::vector<ProcessId>&) {
  // A running browser holds the folder's lockfile open, writing alone.
  HANDLE h = ::CreateFileW((dir / L"lockfile").c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  if (::GetLastError() != ERROR_SHARING_VIOLATION) return std::nullopt;
  return FolderInUse{dir, other_copy()};
}

void remove_stale_singleton_folder(const std::filesystem::path&) {}

std::optional<std::filesystem::path> singleton_folder(const std::filesystem::path&) { return std::nullopt; }

void remove_singleton_folder(const std::filesystem::path&) {}

std::expected<PipeStream, std::error_code> adopt_pipe_end(boost::asio::io_context& context, UniqueFd end) {
  // The descriptor owns its handle: the stream gets a copy of its own.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(end.get()));
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(win::last_error());
  }
  end.reset();
  boost::system::error_code ec;
  PipeStream stream(context);
  stream.assign(copy, ec);
  if (ec) {
    ::CloseHandle(copy);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return stream;
}

}  // namespace velmora::platform::webview
