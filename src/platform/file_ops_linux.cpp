/*
 * Wraps Linux system calls behind the platform file interface: stat results become EntryStatus,
 * and opens, reads, writes, syncs, links and renames report errno as std::error_code or
 * std::expected. Read and write loops retry on EINTR, and every open sets O_CLOEXEC.
 * ConfinedFolder opens files beneath one folder. It holds an O_PATH descriptor of that folder,
 * opened on first use, and tries openat2 confined to it. Where openat2 refuses, it falls back to a
 * plain openat whose result is kept only if its resolved path lies inside the folder's resolved
 * path. The last functions turn error codes into causes and text, and check a folder for room and
 * write access.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/files.hpp"

namespace velmora::platform {

namespace {

// Reads errno, so it must run straight after the failing call, before anything else can overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Types other than regular, folder and link (FIFO, socket, device) leave kind at EntryStatus's
// default. Times are seconds times 1e9 plus nanoseconds, so tv_sec 2 with tv_nsec 5 gives
// 2000000005.
EntryStatus status_of(const struct stat& st) {
  EntryStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = EntryKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = EntryKind::link;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  out.mode = st.st_mode & 07777;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

}  // namespace

std::expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  // Only lstat can report a link as a link; stat reports what the link points to.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_error());
  return status_of(st);
}

std::expected<EntryStatus, std::error_code> entry_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

std::expected<UniqueFd, std::error_code> system_calls::create_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW fails with ELOOP when the last component is a symbolic link. The 0600 in open
  // applies only to a new file and is reduced by umask, while an existing file keeps its mode
  // through O_TRUNC; fchmod sets 0600 in both cases.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
  return fd;
}

std::expected<UniqueFd, std::error_code> system_calls::open_no_follow(const std::filesystem::path& path) {
  // Non-blocking only for the open: a FIFO put in a file's place never holds it up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  // Clears O_NONBLOCK again so later reads block as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

// Returns 0 at end of file; a short count is not an error.
std::expected<std::size_t, std::error_code> system_calls::read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code system_calls::sync_file(int fd) { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); }

// Only starts write-out of the range and does not wait for it, so it gives no durability, and its
// result is ignored.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::error_code system_calls::remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code system_calls::set_mode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), mode) == 0 ? std::error_code{} : last_error();
}

std::expected<UniqueFd, std::error_code> system_calls::open_creating(const std::filesystem::path& path,
                                                                     unsigned mode) {
  // The mode applies only when the file is created, and umask reduces it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// Uses lstat, so a link is left alone. A regular file with group or other bits changes; 0644 gives
// 0644 & 077 = 044, which is nonzero, so set_mode runs.
void narrow_private_file(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)set_mode(path, mode);
  }
}

void make_file_private(const std::filesystem::path& path, unsigned mode) {
  // Through the open file where there is one: the name may be swapped for a link.
  if (auto fd = open_creating(path, mode)) {
    (void)set_file_mode(fd->get(), mode);
  } else {
    (void)set_mode(path, mode);
  }
}

// pread leaves the file position unchanged and continues after short reads. End of file before
// `size` bytes gives nullopt, and size 0 returns an empty string without reading.
std::optional<std::string> read_exact_at(int fd, std::size_t size, std::uint64_t offset) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::error_code system_calls::close_descriptor(int fd) {
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) == 0 || errno == EINTR) return {};
  return last_error();
}

std::expected<std::size_t, std::error_code> system_calls::write_some(int fd, const char* data,
                                                                    std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<UniqueFd, std::error_code> system_calls::open_file(const std::filesystem::path& path, OpenFor how,
                                                                 unsigned mode) {
  // writing truncates an existing file, and writing_new fails with EEXIST when the name exists.
  // The mode only affects a new file, and no O_NOFOLLOW is set.
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenFor::reading: flags |= O_RDONLY; break;
    case OpenFor::writing: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenFor::writing_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

std::error_code system_calls::sync_file_data(int fd) { return ::fdatasync(fd) == 0 ? std::error_code{} : last_error(); }

std::error_code system_calls::sync_path(const std::filesystem::path& path) {
  // On Linux, fsync works on a read-only descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  return system_calls::sync_file(fd.get());
}

std::error_code system_calls::sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  // Syncing the folder makes its entries durable (creations, renames), and the close error is
  // reported too.
  if (auto ec = system_calls::sync_file(fd.get())) return ec;
  return fd.close();
}

std::error_code rewind_file(int fd) { return ::lseek(fd, 0, SEEK_SET) < 0 ? last_error() : std::error_code{}; }

std::error_code system_calls::set_file_mode(int fd, unsigned mode) {
  return ::fchmod(fd, mode) == 0 ? std::error_code{} : last_error();
}

std::error_code system_calls::make_folder(const std::filesystem::path& path, unsigned mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? std::error_code{} : last_error();
}

std::error_code system_calls::make_hard_link(const std::filesystem::path& existing,
                                             const std::filesystem::path& name) {
  return ::link(existing.c_str(), name.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code system_calls::rename_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code system_calls::rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  // Fails with EEXIST when `to` exists; relative paths resolve against the current directory.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? std::error_code{}
                                                                                         : last_error();
}

UniqueFd hold_replaced_file(const std::filesystem::path& path) {
  // A path reference: no read permission needed, no blocking open of a fifo,
  // and a symbolic link (which the rename replaces itself) is not followed.
  return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// nullopt when the open fails or the file ends before offset + size.
std::optional<std::string> read_file_part(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  return read_exact_at(fd->get(), size, offset);
}

namespace {

// Where an open descriptor's file lies, every link resolved; empty when the
// system does not say.
std::string real_path_of(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

// Requires a separator after the prefix: with root "/data/a", "/data/a/x" lies inside but
// "/data/ab" does not. Root "/" accepts any absolute path.
bool lies_inside(const std::string& real, const std::string& root) {
  if (root == "/") return !real.empty() && real.front() == '/';
  return real.starts_with(root) && (real.size() == root.size() || real[root.size()] == '/');
}

// Read-only, never our controlling terminal, and a FIFO does not wait for a
// writer (regular files ignore O_NONBLOCK).
constexpr int kConfinedOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

// root stays -1 until the first successful open, and the destructor closes it.
struct ConfinedFolder::Impl {
  std::filesystem::path folder;
  std::mutex mutex;
  std::atomic<int> root{-1};
  // Because of this order, a reader that acquire-loads a valid `root` also sees real_root.
  std::string real_root;  // written before `root` is
  // openat2 is missing (before Linux 5.6) or refused (a seccomp filter).
  std::atomic<bool> walk_unavailable{false};

  ~Impl() {
    if (root.load() >= 0) ::close(root.load());
  }

  // Double-checked: the lock is taken only while no descriptor is held. A failed open returns -1
  // with errno set and is tried again on the next call. If the resolved path is unknown, real_root
  // stays empty and every checked open is refused.
  int held_root() {
    int fd = root.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard lk(mutex);
    fd = root.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    real_root = real_path_of(fd);
    root.store(fd, std::memory_order_release);
    return fd;
  }

  // The walk left the folder (an absolute link, "..", a link of /proc):
  // resolved as the system does, then kept only when it ends inside.
  std::expected<UniqueFd, std::error_code> open_and_check(int dir, const char* name) const {
    // openat follows every link on the way, so the result is kept only after its resolved path is
    // checked.
    UniqueFd fd(::openat(dir, name, kConfinedOpenFlags));
    if (!fd) return std::unexpected(last_error());
    const std::string real = real_path_of(fd.get());
    if (real_root.empty() || !lies_inside(real, real_root)) {
      return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    }
    return fd;
  }
};

ConfinedFolder::ConfinedFolder(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}

ConfinedFolder::~ConfinedFolder() = default;

// Errors other than those listed below, such as ENOENT from openat2, are returned as they are.
std::expected<UniqueFd, std::error_code> ConfinedFolder::system_open(const ConfinedFolder& self,
                                                                  const std::filesystem::path& relative) {
  Impl& impl = *self.impl_;
  const int dir = impl.held_root();
  if (dir < 0) return std::unexpected(last_error());
  if (!impl.walk_unavailable.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kConfinedOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Passing the struct's size lets the kernel know which open_how layout it gets.
    // RESOLVE_BENEATH refuses absolute paths and ".." that would leave dir, and
    // RESOLVE_NO_MAGICLINKS refuses /proc-style links.
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    switch (errno) {
      // These refusals fall back to the checked open for this call only.
      case EXDEV:   // the walk would leave the folder
      case ELOOP:   // a /proc link, or too many links
      case EAGAIN:  // a rename raced the walk
        break;
      // These mark openat2 unusable for every later call on this folder.
      case ENOSYS:
      case EPERM:
      case EINVAL:
      case E2BIG:
        impl.walk_unavailable.store(true, std::memory_order_relaxed);
        break;
      default:
        return std::unexpected(last_error());
    }
  }
  return impl.open_and_check(dir, relative.c_str());
}

// The caller takes over the raw descriptor; an empty UniqueFd gives -1.
std::intptr_t release_native_file(UniqueFd fd) { return fd ? fd.release() : -1; }


}  // namespace velmora::platform

namespace velmora {

// Returns the native bytes unchanged, so a name that is not UTF-8 passes through as it is.
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

FileCause file_cause(std::error_code ec) { return platform::file_cause_of_errno(ec); }

// EDQUOT is matched under both the generic and the system category.
bool is_disk_full(std::error_code ec) {
  return ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT) ||
         (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

std::error_code folder_write_problem(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    if ((vfs.f_flag & ST_RDONLY) != 0) return std::make_error_code(std::errc::read_only_file_system);
    // Less than one 64 KiB write's room counts as full.
    if (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < 65536) {
      return std::make_error_code(std::errc::no_space_on_device);
    }
  }
  // A failed statvfs skips the checks above and goes straight to this one. access checks with the
  // real user and group IDs.
  if (::access(folder.c_str(), W_OK) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace velmora
