#include "platform/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

std::atomic<bool> g_unseen{false};

// A handle given at the start that names something here: the number the
// starter had may name nothing in this process when it was not inherited.
bool usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

DWORD standard_id(int fd) { return fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }

// Points the C runtime's descriptor `fd` (and the process's standard handle)
// at the console this process is attached to.
void write_to_console(int fd) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  // Bytes as they are: the console reads them as UTF-8 (use_utf8_console)
  // and starts a new line at "\n" itself, while a text-mode descriptor may
  // hand a console each byte as a character of the C runtime's locale.
  const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  if (opened < 0) {
    ::CloseHandle(console);
    return;
  }
  std::FILE* stream = fd == 1 ? stdout : stderr;
  std::fflush(stream);
  const bool moved = ::_dup2(opened, fd) == 0;
  ::_close(opened);
  if (!moved) return;
  ::SetStdHandle(standard_id(fd), reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  // A C runtime that found no handle at the start gave the stream no
  // descriptor at all (-2), and freopen refuses such a stream: it is
  // pointed at the descriptor itself.
  if (::_fileno(stream) < 0) {
    stream->_file = fd;
    std::clearerr(stream);
  }
}

}  // namespace

void attach_standard_streams() {
  const bool out = usable(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool err = usable(::GetStdHandle(STD_ERROR_HANDLE));
  if (out && err) return;
  // Refused as "access denied" when this process has a console already
  // (wine hands a windows program its parent's).
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    g_unseen = !err;
    return;
  }
  if (!out) write_to_console(1);
  if (!err) write_to_console(2);
}

void show_failure_if_unseen(std::string_view title, std::string_view text) {
  if (!g_unseen.load()) return;
  ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace velmora::platform
