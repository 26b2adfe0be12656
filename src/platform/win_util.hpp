// What the Windows files of the platform layer share: UTF-8 and UTF-16
// conversions and Win32 errors as the portable codes the callers compare.
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::platform::win {

// Converts UTF-8 to UTF-16 in two passes: the first call, with no buffer, returns the number of
// wchar_t needed, and the second fills a string of exactly that size. Because the length is passed
// explicitly, no terminating null is counted; for example, the 6 bytes of "héllo" give 5 wchar_t.
// Empty input and a failed size query both give an empty string.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The reverse of widen, with the same two-pass sizing. For example, 5 wchar_t of "héllo" give 6
// bytes, and an empty result stands for empty input or a failed query.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The callers compare with std::errc; libstdc++ does not map Win32 codes, so
// the common ones become their errno values here.
inline std::error_code error_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return {ENOENT, std::generic_category()};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {EEXIST, std::generic_category()};
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return {EACCES, std::generic_category()};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return {EBUSY, std::generic_category()};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {ENOSPC, std::generic_category()};
    case ERROR_WRITE_PROTECT:
      return {EROFS, std::generic_category()};
    case ERROR_NOT_SAME_DEVICE:
      return {EXDEV, std::generic_category()};
    case ERROR_DIR_NOT_EMPTY:
      return {ENOTEMPTY, std::generic_category()};
    case ERROR_DIRECTORY:
      return {ENOTDIR, std::generic_category()};
    case ERROR_CANT_RESOLVE_FILENAME:
      return {ELOOP, std::generic_category()};
    case ERROR_FILENAME_EXCED_RANGE:
      return {ENAMETOOLONG, std::generic_category()};
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return {ENOTSUP, std::generic_category()};
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return {EPIPE, std::generic_category()};
    case ERROR_INVALID_HANDLE:
      return {EBADF, std::generic_category()};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {ENOMEM, std::generic_category()};
    // Codes not listed keep their Win32 value under system_category, so a comparison with
    // std::errc matches them only if the library maps them itself.
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

// Must run right after the failing Win32 call, before any other call overwrites the thread's
// last-error value.
inline std::error_code last_error() { return error_from(::GetLastError()); }

// The Windows code that error_from turns into this portable one, so its text
// is Windows' own (the C runtime's names are English, and mingw's mapping
// gives some the wrong name); 0 for one without a counterpart.
inline DWORD code_for(const std::error_code& ec) {
  // Only generic_category codes come back, so the default branch of error_from (already a Win32
  // code) gives 0 here. Codes that error_from merges return as one representative:
  // ERROR_FILE_NOT_FOUND becomes ENOENT, and then ERROR_PATH_NOT_FOUND.
  if (ec.category() != std::generic_category()) return 0;
  switch (ec.value()) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EIO: return ERROR_GEN_FAILURE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    default: return 0;
  }
}

// A kernel handle closed with its owner.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  // INVALID_HANDLE_VALUE is stored as null, so the bool test catches both failure conventions. For
  // example, OpenProcess fails with null, and CreateToolhelp32Snapshot fails with
  // INVALID_HANDLE_VALUE.
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // Without this check, a self-move would close the handle and then take back a null one.
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Hands the handle to the caller unclosed; this object then owns nothing.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes the handle at most once: h_ is nulled, so a second reset or the destructor does
  // nothing.
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace velmora::platform::win
