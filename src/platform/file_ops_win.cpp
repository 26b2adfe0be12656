#include "platform/file_ops.hpp"

#include <windows.h>

#include <cstring>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <climits>
#include <mutex>

#include "platform/files.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

std::error_code crt_error() { return {errno, std::generic_category()}; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A security descriptor that gives the current user alone full access: what
// mode 0600 (or 0700 for a folder) means on Linux. Made once.
SECURITY_DESCRIPTOR* owner_only_descriptor() {
  static PSECURITY_DESCRIPTOR descriptor = [] {
    PSECURITY_DESCRIPTOR sd = nullptr;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sd;
    win::UniqueHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return sd;
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return sd;
    // Protected: nothing inherited from the folder widens it.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
    return sd;
  }();
  return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

bool is_private_mode(unsigned mode) { return (mode & 077) == 0; }

std::int64_t filetime_ns(LARGE_INTEGER t) {
  // 100 ns ticks since 1601 to nanoseconds since 1970.
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  return (t.QuadPart - kEpochTicks) * 100;
}

std::int64_t filetime_ns(FILETIME t) {
  LARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = static_cast<LONG>(t.dwHighDateTime);
  return filetime_ns(v);
}

std::expected<EntryStatus, std::error_code> status_of(HANDLE h, bool follow_links) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(win::last_error());
  EntryStatus out;
  if (!follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out.kind = EntryKind::link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.kind = EntryKind::folder;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    out.kind = EntryKind::regular;
  }
  // Windows has no permission bits: what the access list allows the user.
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  out.mode = out.kind == EntryKind::folder ? 0700 : (read_only ? 0400 : 0600);
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mtime_ns = filetime_ns(info.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  out.ctime_ns = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? filetime_ns(basic.ChangeTime)
                                                                                        : out.mtime_ns;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A CRT descriptor owning `h` (closed on failure).
std::expected<UniqueFd, std::error_code> descriptor_for(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  return UniqueFd(fd);
}

struct CreateRequest {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  bool private_file = false;
  bool no_follow = false;
};

// Another program may hold a file for a moment: a virus scanner, an indexer
// or a backup tool that opened it without sharing it (a sharing or lock
// violation), or a file that is being deleted (access denied until its last
// handle closes). Such a step is tried again, with growing pauses, until
// busy_file_wait() has passed. Access denied is waited out only where the
// file itself does not explain it (a folder, a read-only file written to).
bool may_be_held(DWORD code, const std::filesystem::path& path, bool writing) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return !(writing && (attributes & FILE_ATTRIBUTE_READONLY) != 0);
}

// Runs `attempt` (0 or the Windows error) until it succeeds, fails otherwise
// than `held` says another program could cause, or the wait is over.
template <class Attempt, class Held>
DWORD retry_while_held(Attempt attempt, Held held) {
  const auto deadline = std::chrono::steady_clock::now() + busy_file_wait();
  DWORD pause_ms = 5;
  for (;;) {
    const DWORD code = attempt();
    if (code == 0 || !held(code) || std::chrono::steady_clock::now() >= deadline) return code;
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 200);
  }
}

// Whether another program holds `path` open without letting it be deleted or
// renamed (what a sharing violation on a DELETE open says).
bool held_by_another_program(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The error a step that waited gives: a file still held after the wait is
// in use (device_or_resource_busy), whatever code Windows chose for it.
std::error_code error_after_wait(DWORD code, std::initializer_list<const std::filesystem::path*> paths) {
  if (code == ERROR_ACCESS_DENIED) {
    for (const auto* path : paths) {
      if (held_by_another_program(*path)) return std::make_error_code(std::errc::device_or_resource_busy);
    }
  }
  return win::error_from(code);
}

std::expected<HANDLE, std::error_code> create_handle(const std::filesystem::path& path, const CreateRequest& r) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  sa.lpSecurityDescriptor = r.private_file ? owner_only_descriptor() : nullptr;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (r.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool writing = (r.access & GENERIC_WRITE) != 0;
  const DWORD failed = retry_while_held(
      [&]() -> DWORD {
        h = ::CreateFileW(path.c_str(), r.access, kShareAll, &sa, r.disposition, flags, nullptr);
        return h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
      },
      [&](DWORD code) { return may_be_held(code, path, writing); });
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_after_wait(failed, {&path}));
  if (r.no_follow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(h);
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
  }
  return h;
}

void restrict_to_owner(const std::filesystem::path& path) {
  SECURITY_DESCRIPTOR* sd = owner_only_descriptor();
  if (sd == nullptr) return;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return;
  std::wstring name = path.wstring();
  ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr);
}

}  // namespace

std::expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win::UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return std::unexpected(win::last_error());
  return status_of(h.get(), follow_links);
}

std::expected<EntryStatus, std::error_code> entry_status(int fd) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return status_of(h, true);
}

std::expected<UniqueFd, std::error_code> system_calls::create_private_file(const std::filesystem::path& path) {
  auto h = create_handle(path, {.access = GENERIC_WRITE, .disposition = CREATE_ALWAYS, .private_file = true,
                                .no_follow = true});
  if (!h) return std::unexpected(h.error());
  auto fd = descriptor_for(*h, _O_WRONLY);
  // An older file keeps its access list through CREATE_ALWAYS: narrow it.
  if (fd) restrict_to_owner(path);
  return fd;
}

std::expected<UniqueFd, std::error_code> system_calls::open_no_follow(const std::filesystem::path& path) {
  auto h = create_handle(path, {.no_follow = true});
  if (!h) return std::unexpected(h.error());
  return descriptor_for(*h, _O_RDONLY);
}

std::expected<std::size_t, std::error_code> system_calls::read_some(int fd, char* buffer, std::size_t size) {
  const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  if (n < 0) return std::unexpected(crt_error());
  return static_cast<std::size_t>(n);
}

std::error_code system_calls::sync_file(int fd) { return ::_commit(fd) == 0 ? std::error_code{} : crt_error(); }

// Windows writes back on its own schedule; FlushFileBuffers waits for all.
void start_writeback(int, std::uint64_t, std::uint64_t) {}

std::error_code system_calls::remove_file(const std::filesystem::path& path) {
  return ::DeleteFileW(path.c_str()) ? std::error_code{} : win::last_error();
}

std::error_code system_calls::set_mode(const std::filesystem::path& path, unsigned mode) {
  if (is_private_mode(mode)) restrict_to_owner(path);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  const DWORD wanted = (mode & 0200) != 0 ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
  if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) return win::last_error();
  return {};
}

std::expected<UniqueFd, std::error_code> system_calls::open_creating(const std::filesystem::path& path,
                                                                     unsigned mode) {
  auto h = create_handle(path, {.access = GENERIC_WRITE, .disposition = OPEN_ALWAYS,
                                .private_file = is_private_mode(mode), .no_follow = true});
  if (!h) return std::unexpected(h.error());
  return descriptor_for(*h, _O_WRONLY);
}

namespace {

// The owner-only access list through set_mode, the read-only attribute left
// as the file has it.
void restrict_keeping_attributes(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  (void)set_mode(path, read_only ? 0400 : 0600);
}

}  // namespace

void narrow_private_file(const std::filesystem::path& path, unsigned mode) {
  auto status = entry_status(path, false);
  if (status && status->kind == EntryKind::regular && is_private_mode(mode)) restrict_keeping_attributes(path);
}

void make_file_private(const std::filesystem::path& path, unsigned mode) {
  (void)open_creating(path, mode);
  if (is_private_mode(mode)) restrict_keeping_attributes(path);
}

std::optional<std::string> read_exact_at(int fd, std::size_t size, std::uint64_t offset) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!::ReadFile(h, out.data() + done, want, &n, &at) || n == 0) return std::nullopt;
    done += n;
  }
  return out;
}

std::optional<std::string> read_file_part(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  return read_exact_at(fd->get(), size, offset);
}

std::error_code system_calls::close_descriptor(int fd) { return ::_close(fd) == 0 ? std::error_code{} : crt_error(); }

std::expected<std::size_t, std::error_code> system_calls::write_some(int fd, const char* data,
                                                                    std::size_t size) {
  const int n = ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  if (n < 0) return std::unexpected(crt_error());
  return static_cast<std::size_t>(n);
}

std::expected<UniqueFd, std::error_code> system_calls::open_file(const std::filesystem::path& path, OpenFor how,
                                                                 unsigned mode) {
  CreateRequest r;
  int flags = _O_RDONLY;
  if (how != OpenFor::reading) {
    r.access = GENERIC_WRITE;
    r.disposition = how == OpenFor::writing ? CREATE_ALWAYS : CREATE_NEW;
    r.private_file = is_private_mode(mode);
    flags = _O_WRONLY;
  }
  auto h = create_handle(path, r);
  if (!h) return std::unexpected(h.error());
  return descriptor_for(*h, flags);
}

std::error_code system_calls::sync_file_data(int fd) { return system_calls::sync_file(fd); }

std::error_code system_calls::sync_path(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write.
  auto h = create_handle(path, {.access = GENERIC_READ | GENERIC_WRITE});
  if (!h) return h.error();
  win::UniqueHandle owned(*h);
  return ::FlushFileBuffers(owned.get()) ? std::error_code{} : win::last_error();
}

std::error_code system_calls::sync_folder(const std::filesystem::path&) { return {}; }

std::error_code rewind_file(int fd) { return ::_lseeki64(fd, 0, SEEK_SET) < 0 ? crt_error() : std::error_code{}; }

// The access list was set when the file was made (owner-only for a private mode).
std::error_code system_calls::set_file_mode(int, unsigned) { return {}; }

std::error_code system_calls::make_folder(const std::filesystem::path& path, unsigned mode) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = is_private_mode(mode) ? owner_only_descriptor() : nullptr;
  return ::CreateDirectoryW(path.c_str(), &sa) ? std::error_code{} : win::last_error();
}

std::error_code system_calls::make_hard_link(const std::filesystem::path& existing,
                                             const std::filesystem::path& name) {
  const DWORD failed = retry_while_held(
      [&]() -> DWORD { return ::CreateHardLinkW(name.c_str(), existing.c_str(), nullptr) ? 0 : ::GetLastError(); },
      [&](DWORD code) { return may_be_held(code, existing, false); });
  return failed == 0 ? std::error_code{} : error_after_wait(failed, {&existing});
}

namespace {

// The rename with POSIX semantics (Windows 10 1709 and later, NTFS): a
// reader, a backup tool or a virus scanner that holds the old file open
// does not make the replacement fail.
bool rename_posix(const std::filesystem::path& from, const std::filesystem::path& to) {
  win::UniqueHandle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  const std::wstring target = to.wstring();
  std::string buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  // FileRenameInfoEx: the headers name it only for newer targets than ours.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(h.get(), kRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

// A rename waits for a program that holds either name (the replaced file
// most often: a reader that did not share it for deletion).
template <class Attempt>
std::error_code rename_waiting(const std::filesystem::path& from, const std::filesystem::path& to, Attempt attempt) {
  const DWORD failed = retry_while_held(attempt, [&](DWORD code) {
    return may_be_held(code, to, true) && may_be_held(code, from, false);
  });
  return failed == 0 ? std::error_code{} : error_after_wait(failed, {&to, &from});
}

std::error_code system_calls::rename_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  return rename_waiting(from, to, [&]() -> DWORD {
    if (rename_posix(from, to)) return 0;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : ::GetLastError();
  });
}

std::error_code system_calls::rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  return rename_waiting(from, to, [&]() -> DWORD {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : ::GetLastError();
  });
}

// A file open without FILE_SHARE_DELETE would make the rename fail: nothing is held.
UniqueFd hold_replaced_file(const std::filesystem::path&) { return UniqueFd(); }

namespace {

// Where an open file or folder lies, every link and junction resolved, as
// \\?\C:\... ; empty when the system does not say.
std::wstring final_path_of(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
  return {};
}

// Names compare without regard to letter case, as the file system does.
bool lies_inside(const std::wstring& real, const std::wstring& root) {
  if (root.empty() || real.size() < root.size()) return false;
  const bool same_start = ::CompareStringOrdinal(real.data(), static_cast<int>(root.size()), root.data(),
                                                 static_cast<int>(root.size()), TRUE) == CSTR_EQUAL;
  if (!same_start) return false;
  return real.size() == root.size() || real[root.size()] == L'\\' || root.back() == L'\\';
}

// Whether `real` (a final path inside `root`) names the file by exactly the
// components of `relative`: Windows also opens a file by its short name
// ("_ENV~3EE"), by its name with trailing dots or spaces, and in any letter
// case, none of which is the name the folder lists.
bool named_exactly(const std::wstring& real, const std::wstring& root, const std::wstring& relative) {
  std::wstring_view tail(real);
  tail.remove_prefix(root.size());
  if (!tail.empty() && tail.front() == L'\\') tail.remove_prefix(1);
  std::wstring_view wanted(relative);
  auto is_separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  for (;;) {
    std::size_t a = 0, b = 0;
    while (a < tail.size() && !is_separator(tail[a])) ++a;
    while (b < wanted.size() && !is_separator(wanted[b])) ++b;
    if (tail.substr(0, a) != wanted.substr(0, b)) return false;
    if (a == tail.size() || b == wanted.size()) return a == tail.size() && b == wanted.size();
    tail.remove_prefix(a + 1);
    wanted.remove_prefix(b + 1);
  }
}

}  // namespace

struct ConfinedFolder::Impl {
  std::filesystem::path folder;
  std::mutex mutex;
  std::atomic<bool> ready{false};
  win::UniqueHandle root;  // the folder found at the first open
  std::wstring real_root;  // written before `ready` is

  bool held_root() {
    if (ready.load(std::memory_order_acquire)) return true;
    std::lock_guard lk(mutex);
    if (ready.load(std::memory_order_relaxed)) return true;
    win::UniqueHandle h(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return false;
    real_root = final_path_of(h.get());
    if (real_root.empty()) return false;
    root = std::move(h);
    ready.store(true, std::memory_order_release);
    return true;
  }
};

ConfinedFolder::ConfinedFolder(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}

ConfinedFolder::~ConfinedFolder() = default;

std::expected<UniqueFd, std::error_code> ConfinedFolder::system_open(const ConfinedFolder& self,
                                                                  const std::filesystem::path& relative) {
  Impl& impl = *self.impl_;
  if (!impl.held_root()) return std::unexpected(win::last_error());
  // Opening resolves every link and junction on the way; where the file
  // really is decides.
  win::UniqueHandle h(::CreateFileW((impl.folder / relative).c_str(), GENERIC_READ, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(win::last_error());
  const std::wstring real = final_path_of(h.get());
  if (!lies_inside(real, impl.real_root)) {
    return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  }
  if (!named_exactly(real, impl.real_root, relative.native())) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return descriptor_for(h.release(), _O_RDONLY);
}

std::intptr_t release_native_file(UniqueFd fd) {
  if (!fd) return -1;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(fd.get()), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(copy);
}


}  // namespace velmora::platform

namespace velmora {

std::string path_to_utf8(const std::filesystem::path& path) {
  // The conversion puts U+FFFD in place of an unpaired surrogate.
  return platform::win::narrow(path.native());
}

std::string error_text(const std::error_code& ec) {
  // The C runtime's codes are said as Windows says their counterparts.
  const DWORD code = ec.category() == std::system_category() ? static_cast<DWORD>(ec.value())
                                                             : platform::win::code_for(ec);
  if (code == 0) return ec.message();
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (size == 0 || text == nullptr) return ec.message();
  std::string out = platform::win::narrow(std::wstring_view(text, size));
  ::LocalFree(text);
  // As error_code::message() has it: no line end, no final full stop.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool is_disk_full(std::error_code ec) { return ec == std::errc::no_space_on_device; }

FileCause file_cause(std::error_code ec) {
  if (ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
      case ERROR_FILENAME_EXCED_RANGE:
        return FileCause::invalid_name;
      default:
        ec = platform::win::error_from(static_cast<DWORD>(ec.value()));
    }
  }
  return platform::file_cause_of_errno(ec);
}

std::error_code folder_write_problem(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) && available.QuadPart < 65536) {
    // Less than one 64 KiB write's room counts as full.
    return std::make_error_code(std::errc::no_space_on_device);
  }
  wchar_t root[MAX_PATH] = {};
  DWORD flags = 0;
  if (::GetVolumePathNameW(folder.c_str(), root, MAX_PATH) &&
      ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME) != 0) {
    return std::make_error_code(std::errc::read_only_file_system);
  }
  return {};
}

}  // namespace velmora
