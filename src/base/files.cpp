/*
 * Provides the blocking POSIX file helpers for durable writes, plus capped reads, error wording
 * and keeping damaged files aside. A write goes to a temporary sibling named by atomic_temp_path;
 * write_temp_with fills it, sets its mode, syncs and closes it. Then either
 * replace_with_temp_file_sync renames it over the target, or link_new_file hard-links it to a
 * destination that must not yet exist. Each step that makes a new directory entry is followed by a
 * sync of the parent folder. Leftover temporaries from an interrupted write are matched by
 * is_atomic_temp_name and deleted by remove_atomic_temp_files. write_file_atomic runs the blocking
 * writer on the blocking pool.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/random.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// Closes the descriptor held now, if any, then owns `fd`; a negative value means none is held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Releases first, so the object never holds a descriptor that has been closed. EINTR counts as
// success and is not retried, because on Linux the descriptor is already released by then.
std::error_code UniqueFd::close() {
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
  return last_error();
}

// write may accept fewer bytes than asked, so the loop resends the rest; an interrupted call is
// simply repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Example: "data/a.json" with "0123456789abcdef" gives "data/a.0123456789abcdef.tmp", so the
// extension is dropped; "data/notes" gives "data/notes.0123456789abcdef.tmp".
fs::path atomic_temp_path(const fs::path& target, std::string_view hex16) {
  fs::path temp = target;
  const std::string stem = target.stem().string();
  if (target.has_extension()) {
    temp.replace_filename(stem + "." + std::string(hex16) + ".tmp");
  } else {
    temp.replace_filename(target.filename().string() + "." + std::string(hex16) + ".tmp");
  }
  return temp;
}

// The suffix is 21 characters, and the name must be longer, so some stem is left. Example:
// "a.0123456789abcdef.tmp" (22 characters) has its dot at index 1 and 16 lowercase hex digits
// after it, so it matches.
bool is_atomic_temp_name(std::string_view name) {
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".<16 hex>.tmp"
  if (name.size() <= kSuffix || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - kSuffix + 1, 16);
  if (name[name.size() - kSuffix] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Errors on one entry skip that entry, and an error while listing ends the scan. Returns how many
// files were removed.
std::size_t remove_atomic_temp_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, so the is_symlink test is what keeps a link to a regular file
    // from being deleted.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// The descriptor is closed by UniqueFd when the function returns, and any error from that close is
// not reported.
std::error_code fsync_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  std::error_code ec;
  if (::fsync(fd.get()) != 0) ec = last_error();
  return ec;
}

// Copies until read reports end of input, in 64 KiB pieces held on the stack.
std::error_code copy_fd(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto ec = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return ec;
  }
}

std::expected<UniqueFd, std::error_code> open_for_reading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// Walks up from `folder`, collecting each path that stat cannot find, until it meets an existing
// ancestor or the root. It then creates them from the top down. Example: with /a existing and
// folder /a/b/c, it creates /a/b, syncs /a, creates /a/b/c, then syncs /a/b.
std::expected<void, FileError> create_folders_synced(const fs::path& folder, unsigned mode) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a folder created at the same moment elsewhere is not an error.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(FileError{*it, last_error()});
    if (auto ec = sync_directory(it->parent_path())) return std::unexpected(FileError{it->parent_path(), ec});
  }
  return {};
}

// lstat does not follow links, so a dangling symbolic link counts as present.
std::expected<bool, FileError> entry_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(FileError{path, last_error()});
}

// An existing destination makes link fail with EEXIST, which is treated as success: the file
// already there is kept and only the temporary name is removed.
std::expected<void, FileError> link_new_file(const fs::path& temp, const fs::path& destination) {
  std::error_code ec;
  if (::link(temp.c_str(), destination.c_str()) != 0) ec = last_error();
  if (ec && ec != std::errc::file_exists) {
    ::unlink(temp.c_str());
    return std::unexpected(FileError{destination, ec});
  }
  if (!ec) {
    // The folder is synced before the temporary name is unlinked. The data stays reachable through
    // `destination`, because the hard link shares it.
    if (auto sync = sync_directory(destination.parent_path())) {
      ::unlink(temp.c_str());
      return std::unexpected(FileError{destination.parent_path(), sync});
    }
  }
  (void)::unlink(temp.c_str());
  return {};
}

// Returns at once, without calling `fill`, when `destination` already exists. If another writer
// creates it between this check and the link, link_new_file keeps that writer's file.
std::expected<void, FileError> place_new_file(const fs::path& destination,
                                              const std::function<std::error_code(int fd)>& fill, unsigned mode) {
  auto present = entry_exists(destination);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto hex = random_hex(8);
  if (!hex) return std::unexpected(FileError{destination, hex.error()});
  const fs::path temp = atomic_temp_path(destination, *hex);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777));
  if (!fd) return std::unexpected(FileError{temp, last_error()});
  std::error_code ec = fill(fd.get());
  // The file is synced before it is closed and linked, so the new name never points at data that
  // is not yet durable.
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  if (::close(fd.release()) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(FileError{temp, ec});
  }
  return link_new_file(temp, destination);
}

// An empty path stands for the current folder, which is what parent_path gives for a bare file
// name. An error from close is returned as well.
std::error_code sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

// Newline added before one fwrite call, then flushed, so each report reaches stderr as a single
// write.
void report_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// EDQUOT is accepted in both the generic and the system category. Codes made here by last_error
// use the generic category, and others may use the system one.
bool is_disk_full(std::error_code ec) {
  return ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT) ||
         (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

bool is_read_only(std::error_code ec) {
  return ec == std::errc::read_only_file_system || ec == std::errc::permission_denied;
}

// If statvfs fails, the checks are skipped and only the access test decides. Example: f_bavail 10
// and f_frsize 4096 give 40960 bytes, under 65536, so the folder counts as full.
std::error_code folder_write_problem(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0) {
    if ((vfs.f_flag & ST_RDONLY) != 0) return std::make_error_code(std::errc::read_only_file_system);
    // Less than one 64 KiB write's room counts as full.
    if (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < 65536) {
      return std::make_error_code(std::errc::no_space_on_device);
    }
  }
  if (::access(folder.c_str(), W_OK) != 0) return last_error();
  return {};
}

std::string write_failure_text(std::error_code ec) {
  if (is_disk_full(ec)) return "the disk is full";
  if (is_read_only(ec)) return "the folder is read-only";
  return ec.message();
}

// Tries `name`, then stem-2.ext, stem-3.ext and so on, up to attempt 1000. Example: "bad.json",
// then "bad-2.json". A move uses renameat2 with RENAME_NOREPLACE and a copy uses a hard link, so
// an existing file is never replaced. If every name is taken, the result is file_exists.
std::expected<fs::path, std::error_code> keep_damaged_file(const fs::path& path, std::string_view name, KeepAside how,
                                                           std::string_view what,
                                                           std::optional<std::string_view> bytes) {
  const fs::path folder = path.parent_path();
  const fs::path first(name);
  std::error_code failure = std::make_error_code(std::errc::file_exists);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    fs::path target = folder / first;
    if (attempt > 1) {
      target = folder / (first.stem().string() + "-" + std::to_string(attempt) + first.extension().string());
    }
    int done = -1;
    if (how == KeepAside::move) {
      done = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    } else {
      done = ::link(path.c_str(), target.c_str());
    }
    if (done != 0 && errno == EEXIST) continue;
    // Falls back to writing `bytes` only for a copy whose link failed for a reason other than a
    // taken name or a missing source.
    if (done != 0 && how == KeepAside::copy && bytes && errno != ENOENT) {
      // Where links are refused, the bytes that could be read are kept:
      // created exclusively so nothing is replaced.
      UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.get() < 0 && errno == EEXIST) continue;
      if (fd.get() < 0) {
        failure = last_error();
        break;
      }
      std::error_code ec = write_all(fd.get(), *bytes);
      if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
      if (!ec) ec = fd.close();
      if (ec) {
        ::unlink(target.c_str());
        failure = ec;
        break;
      }
      done = 0;
    }
    if (done != 0) {
      failure = last_error();
      break;
    }
    (void)sync_directory(folder);
    report_line(std::string(what) + " could not be read; it was kept as " + target.string());
    return target;
  }
  report_line(std::string(what) + " could not be read and could not be kept aside: " + write_failure_text(failure));
  return std::unexpected(failure);
}

namespace {

// The temporary file of write_temp_file_sync, its bytes put in by `write`.
// `data_sync_last`: `write` has synced the file itself except for bytes it
// overwrote in place at the end, which need only their data synced.
template <class Write>
std::expected<fs::path, std::error_code> write_temp_with(const fs::path& target, std::optional<unsigned> mode,
                                                       Write write, bool data_sync_last = false) {
  // A failure from here on calls `fail`, which unlinks the temporary; the failed open below
  // returns directly instead.
  auto hex = random_hex(8);
  if (!hex) return std::unexpected(hex.error());
  const fs::path temp = atomic_temp_path(target, *hex);

  auto fail = [&](std::error_code ec) -> std::expected<fs::path, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? (*mode & 0777) : 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (mode) {
    // open applies the umask but fchmod does not, so an explicit `mode` takes effect in full,
    // including bits above 0777.
    if (::fchmod(fd.get(), *mode & 07777) != 0) return fail(last_error());
  } else {
    // Keep the mode of the file being replaced (a 0600 secrets file stays 0600).
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), st.st_mode & 07777);
  }
  if (auto ec = write(fd.get())) return fail(ec);
  // fdatasync is used when `write` has already run a full fsync and only rewrote bytes in place
  // after it.
  if ((data_sync_last ? ::fdatasync(fd.get()) : ::fsync(fd.get())) != 0) return fail(last_error());
  if (auto ec = fd.close()) return fail(ec);
  return temp;
}

}  // namespace

std::expected<fs::path, std::error_code> write_temp_file_sync(const fs::path& target, std::string_view bytes,
                                                            std::optional<unsigned> mode) {
  return write_temp_with(target, mode, [bytes](int fd) { return write_all(fd, bytes); });
}

std::expected<fs::path, std::error_code> write_temp_file_head_last_sync(
    const fs::path& target, std::string_view rest, std::size_t head_size,
    const std::function<std::optional<std::string>()>& head, std::optional<unsigned> mode) {
  // Example: head_size 64 writes 64 zero bytes, then `rest`, runs fsync, then writes the computed
  // head over bytes 0 to 63.
  auto write = [&](int fd) -> std::error_code {
    // Zeros hold the head's place, so every block of the file is allocated
    // and made durable by the fsync below, which runs while `head` is still
    // being worked out. The head then overwrites them in place, and that
    // needs only a data sync: a fraction of a full one.
    if (auto ec = write_all(fd, std::string(head_size, '\0'))) return ec;
    if (auto ec = write_all(fd, rest)) return ec;
    if (::fsync(fd) != 0) return last_error();
    auto front = head();
    // A missing head, or one of the wrong length, fails with invalid_argument, and the temporary
    // is removed.
    if (!front || front->size() != head_size) return std::make_error_code(std::errc::invalid_argument);
    // The descriptor is at the end of the file after the writes above, so it is moved back to
    // offset 0 first.
    if (::lseek(fd, 0, SEEK_SET) < 0) return last_error();
    return write_all(fd, *front);
  };
  return write_temp_with(target, mode, write, true);
}

std::expected<void, std::error_code> replace_with_temp_file_sync(const fs::path& temp, const fs::path& target) {
  // rename swaps `target` in a single step, so readers see either the old file or the new one. On
  // failure the temporary is removed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  // The data is in place; a failed folder sync only weakens durability.
  (void)sync_directory(target.parent_path());
  return {};
}

std::expected<UniqueFd, std::error_code> replace_with_temp_file_keeping_old_sync(const fs::path& temp,
                                                                                const fs::path& target) {
  // A path reference: no read permission needed, no blocking open of a fifo,
  // and a symbolic link (which the rename replaces itself) is not followed.
  UniqueFd old(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // The reference is taken before the rename, so it still names the replaced file afterwards. If
  // `target` did not exist, the returned UniqueFd holds no descriptor, and this is not an error.
  if (auto replaced = replace_with_temp_file_sync(temp, target); !replaced) return std::unexpected(replaced.error());
  return old;
}

std::expected<void, std::error_code> write_file_atomic_sync(const fs::path& target, std::string_view bytes,
                                                            std::optional<unsigned> mode) {
  auto temp = write_temp_file_sync(target, bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  return replace_with_temp_file_sync(*temp, target);
}

boost::asio::awaitable<std::expected<void, std::error_code>> write_file_atomic(fs::path target, std::string bytes,
                                                                               std::optional<unsigned> mode) {
  // Named, not a temporary inside the co_await expression (GCC 12 destroys
  // such temporaries twice).
  auto job = [target = std::move(target), bytes = std::move(bytes), mode] {
    return write_file_atomic_sync(target, bytes, mode);
  };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

std::expected<std::string, std::error_code> read_file_limited(const fs::path& path, std::size_t max_bytes) {
  std::string out;
  if (auto read = read_file_limited_into(path, max_bytes, out); !read) return std::unexpected(read.error());
  return out;
}

std::expected<void, std::error_code> read_file_limited_into(const fs::path& path, std::size_t max_bytes,
                                                            std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Read straight into the string, sized up front for a file that does not
  // change while read; one byte more tells its end (or growth) at once.
  const std::size_t most = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::size_t room = std::min<std::size_t>(64 * 1024, most);
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    // Example: a 40-byte file with max_bytes 100 gives room 41, and the spare byte lets the next
    // read report the end at once. A 200-byte file gives room 101; filling it makes size 101,
    // which is over 100, so the read fails as file_too_large.
    room = std::min(static_cast<std::size_t>(st.st_size), most - 1) + 1;
  }
  std::size_t size = 0;
  std::error_code failed;
  bool at_end = false;
  while (!at_end && !failed) {
    if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    if (size == out.size()) {
      // Written in place: the bytes behind `size` are never zero-filled.
      const std::size_t grown = size == 0 ? room : std::min(size > most / 2 ? most : size * 2, most);
      const std::size_t room_now = std::max(grown, size + 1);
      out.resize_and_overwrite(room_now, [room_now](char*, std::size_t) { return room_now; });
    }
    // Reads into the unused tail; an interrupted read just loops again.
    const ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno != EINTR) failed = last_error();
    } else if (n == 0) {
      at_end = true;
    } else {
      size += static_cast<std::size_t>(n);
    }
  }
  if (failed) return std::unexpected(failed);
  if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Shrinks the string to the bytes actually read, dropping the unused room behind them.
  out.resize(size);
  return {};
}

}  // namespace velmora
