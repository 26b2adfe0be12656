/*
 * Writes files durably and reads them with a size limit. Each replacement writes a temporary file
 * next to the target, named with 16 hex digits and ".tmp", and syncs it. It then either renames
 * the file over the target (replace_with_temp_file_sync, which must follow write_temp_file_sync)
 * or hard-links it create-only (link_new_file). write_temp_with does the shared write, mode and
 * sync steps for plain bytes, head-last bytes and copies. remove_atomic_temp_files finds leftover
 * temporary names by the same pattern. Folder creation, keeping damaged files aside under numbered
 * names and bounded reads sync or size things step by step.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/async/runtime.hpp"
#include "platform/file_ops.hpp"
#include "platform/random.hpp"

namespace velmora {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  // Any error from closing the previous descriptor is dropped, because reset has no way to report
  // it.
  if (fd_ >= 0) (void)platform::close_descriptor(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  // Releasing first leaves fd_ at -1 even when the close fails, so the destructor never closes the
  // same number a second time.
  const int fd = release();
  if (fd < 0) return {};
  return platform::close_descriptor(fd);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = platform::write_some(fd, bytes.data(), bytes.size());
    if (!n) return n.error();
    // write_some may accept fewer bytes than offered; only the accepted prefix is dropped, and the
    // loop writes the remainder.
    bytes.remove_prefix(*n);
  }
  return {};
}

fs::path atomic_temp_path(const fs::path& target, std::string_view hex16) {
  // Joined as paths: a name outside ASCII must not pass through narrow text.
  fs::path name = target.has_extension() ? target.stem() : target.filename();
  name += "." + std::string(hex16) + ".tmp";
  fs::path temp = target;
  temp.replace_filename(name);
  return temp;
}

bool is_atomic_temp_name(std::string_view name) {
  // With the 21-byte suffix, "data.0123456789abcdef.tmp" (25 bytes) has its dot at index 4 and its
  // digits at 5..20. Requiring more than 21 bytes guarantees a non-empty stem.
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".<16 hex>.tmp"
  if (name.size() <= kSuffix || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - kSuffix + 1, 16);
  if (name[name.size() - kSuffix] != '.') return false;
  // Only lowercase digits match, which is what random_hex is expected to give; a name with
  // uppercase hex is left alone.
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_atomic_temp_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The loop stops at the first iteration error and still returns the count removed so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows a link, so a link to a regular file passes it; the is_symlink test
    // is what excludes links.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_atomic_temp_name(path_to_utf8(it->path().filename()))) continue;
    // remove_file answers an error_code, so an empty code means the file went and is counted.
    if (!platform::remove_file(it->path())) ++removed;
  }
  return removed;
}

std::error_code fsync_path(const fs::path& path) { return platform::sync_path(path); }

std::error_code copy_fd(int from, int to, bool* read_failed) {
  char buffer[65536];
  for (;;) {
    auto n = platform::read_some(from, buffer, sizeof buffer);
    if (!n) {
      if (read_failed != nullptr) *read_failed = true;
      return n.error();
    }
    // A zero-byte read is end of file; only then does the copy report success.
    if (*n == 0) return {};
    if (auto ec = write_all(to, std::string_view(buffer, *n))) return ec;
  }
}

std::expected<UniqueFd, std::error_code> open_for_reading(const fs::path& path) {
  return platform::open_file(path, platform::OpenFor::reading);
}

std::expected<void, FileError> create_folders_synced(const fs::path& folder, unsigned mode) {
  std::vector<fs::path> missing;
  // Walks from the deepest path upward and collects every entry that entry_status cannot report,
  // deepest first, until an existing one is found. Any status failure counts as missing;
  // make_folder later reports the real error.
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (auto st = platform::entry_status(p, true)) {
      // A file where a folder should be: the folder that cannot be made in
      // its place is the one named, as making it would have said.
      if (st->kind != platform::EntryKind::folder) {
        // Example: for "a/b/c" where "a" is a file, missing is {"a/b/c","a/b"}, so "a/b" is named.
        // If "a/b/c" itself is a file, missing is empty and p is named.
        return std::unexpected(
            FileError{missing.empty() ? p : missing.back(), std::make_error_code(std::errc::not_a_directory)});
      }
      break;
    }
    missing.push_back(p);
    // A root is its own parent; without this stop the walk would never end when nothing on the way
    // exists.
    if (p == p.parent_path()) break;
  }
  // A drive (or root) that is not there cannot be made: say so, not what
  // the system answers to making it.
  if (!missing.empty() && missing.back() == missing.back().parent_path()) {
    return std::unexpected(FileError{missing.back(), std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  // Created from the shallowest to the deepest, so each parent exists before its child. A folder
  // made meanwhile by someone else (file_exists) is accepted.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto ec = platform::make_folder(*it, mode); ec && ec != std::errc::file_exists) {
      return std::unexpected(FileError{*it, ec});
    }
    // The parent is synced after each creation, so the new entry is durable before the next level
    // is made inside it.
    if (auto ec = sync_directory(it->parent_path())) return std::unexpected(FileError{it->parent_path(), ec});
  }
  return {};
}

std::expected<bool, FileError> entry_exists(const fs::path& path) {
  auto status = platform::entry_status(path, false);
  if (status) return true;
  // Only a missing entry means false; any other failure, such as denied access on the way, is
  // reported with the path.
  if (status.error() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(FileError{path, status.error()});
}

std::expected<void, FileError> link_new_file(const fs::path& temp, const fs::path& destination) {
  const std::error_code ec = platform::make_hard_link(temp, destination);
  // file_exists means the destination appeared after the caller checked; it is kept as it is and
  // counts as success.
  if (ec && ec != std::errc::file_exists) {
    (void)platform::remove_file(temp);
    return std::unexpected(FileError{destination, ec});
  }
  // The folder is synced only when this call made the link. The temporary name is removed
  // afterwards, so the data is always reachable under one of the two names.
  if (!ec) {
    if (auto sync = sync_directory(destination.parent_path())) {
      (void)platform::remove_file(temp);
      return std::unexpected(FileError{destination.parent_path(), sync});
    }
  }
  (void)platform::remove_file(temp);
  return {};
}

std::expected<void, FileError> place_new_file(const fs::path& destination,
                                              const std::function<std::error_code(int fd)>& fill, unsigned mode) {
  auto present = entry_exists(destination);
  if (!present) return std::unexpected(present.error());
  // An existing destination ends the call before fill runs or any temporary file is made.
  if (*present) return {};
  auto hex = random_hex(8);
  if (!hex) return std::unexpected(FileError{destination, hex.error()});
  const fs::path temp = atomic_temp_path(destination, *hex);
  // Masked to permission bits, so any bits above 0777 in mode are not passed to open.
  auto fd = platform::open_file(temp, platform::OpenFor::writing, mode & 0777);
  if (!fd) return std::unexpected(FileError{temp, fd.error()});
  std::error_code ec = fill(fd->get());
  if (!ec) ec = platform::sync_file(fd->get());
  // A close error is recorded only when nothing failed earlier, so the first error is the one
  // reported.
  if (auto closed = fd->close(); closed && !ec) ec = closed;
  if (ec) {
    (void)platform::remove_file(temp);
    return std::unexpected(FileError{temp, ec});
  }
  return link_new_file(temp, destination);
}

// A bare file name has an empty parent path, which stands for the current folder.
std::error_code sync_directory(const fs::path& dir) { return platform::sync_folder(dir.empty() ? fs::path(".") : dir); }

bool is_read_only(std::error_code ec) {
  return ec == std::errc::read_only_file_system || ec == std::errc::permission_denied;
}

namespace platform {

FileCause file_cause_of_errno(std::error_code ec) {
  using enum std::errc;
  // not_a_directory counts as not found: a file sits where a folder on the way should be.
  if (ec == no_such_file_or_directory || ec == not_a_directory) return FileCause::path_not_found;
  if (ec == permission_denied || ec == operation_not_permitted) return FileCause::access_denied;
  if (ec == device_or_resource_busy || ec == text_file_busy) return FileCause::in_use;
  if (is_disk_full(ec)) return FileCause::disk_full;
  if (ec == read_only_file_system) return FileCause::read_only;
  if (ec == filename_too_long || ec == illegal_byte_sequence) return FileCause::invalid_name;
  return FileCause::other;
}

}  // namespace platform

std::expected<fs::path, std::error_code> keep_file_aside(const fs::path& path, std::string_view name, KeepAside how,
                                                         std::optional<std::string_view> bytes) {
  const fs::path folder = path.parent_path();
  const fs::path first = path_from_utf8(name);
  // Stays file_exists when all 1000 names are taken, so that is the error returned then.
  std::error_code failure = std::make_error_code(std::errc::file_exists);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    fs::path target = folder / first;
    if (attempt > 1) {
      // Example: name "state.json" on attempt 3 gives "state-3.json".
      fs::path numbered = first.stem();
      numbered += "-" + std::to_string(attempt);
      numbered += first.extension();
      target = folder / numbered;
    }
    // Both calls refuse an existing target, so a taken name yields file_exists and the next number
    // is tried.
    std::error_code done = how == KeepAside::move ? platform::rename_no_replace(path, target)
                                                  : platform::make_hard_link(path, target);
    if (done == std::errc::file_exists) continue;
    // The fallback applies only to copies given bytes, and not when the source is gone; a missing
    // source ends as a failure.
    if (done && how == KeepAside::copy && bytes && done != std::errc::no_such_file_or_directory) {
      // Where links are refused, the bytes that could be read are kept:
      // created exclusively so nothing is replaced.
      auto fd = platform::open_file(target, platform::OpenFor::writing_new, 0600);
      // Losing a race for this name to another writer moves on to the next number.
      if (!fd && fd.error() == std::errc::file_exists) continue;
      if (!fd) {
        failure = fd.error();
        break;
      }
      std::error_code ec = write_all(fd->get(), *bytes);
      if (!ec) ec = platform::sync_file(fd->get());
      if (!ec) ec = fd->close();
      if (ec) {
        (void)platform::remove_file(target);
        failure = ec;
        break;
      }
      // Cleared so the success path below runs as if the link had been made.
      done = {};
    }
    if (done) {
      failure = done;
      break;
    }
    (void)sync_directory(folder);
    return target;
  }
  return std::unexpected(failure);
}

namespace {

// The temporary file of write_temp_file_sync, its bytes put in by `write`.
// `data_sync_last`: `write` has synced the file itself except for bytes it
// overwrote in place at the end, which need only their data synced.
template <class Write>
std::expected<fs::path, std::error_code> write_temp_with(const fs::path& target, std::optional<unsigned> mode,
                                                       Write write, bool data_sync_last = false) {
  auto hex = random_hex(8);
  if (!hex) return std::unexpected(hex.error());
  const fs::path temp = atomic_temp_path(target, *hex);

  auto fail = [&](std::error_code ec) -> std::expected<fs::path, std::error_code> {
    (void)platform::remove_file(temp);
    return std::unexpected(ec);
  };

  // Keep the mode of the file being replaced (a 0600 secrets file stays 0600).
  std::optional<unsigned> keep = mode;
  if (!keep) {
    // The old file's mode is used only when the caller gave none and the target is a regular file.
    if (auto st = platform::entry_status(target, true); st && st->kind == platform::EntryKind::regular) keep = st->mode;
  }
  auto opened = platform::open_file(temp, platform::OpenFor::writing, keep ? (*keep & 0777) : 0644);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  if (keep) {
    // A failure to set the mode is fatal only when the caller asked for it explicitly; a mode
    // copied from the old file is applied best-effort.
    if (auto ec = platform::set_file_mode(fd.get(), *keep & 07777); ec && mode) return fail(ec);
  }
  if (auto ec = write(fd.get())) return fail(ec);
  // In the head-last case write has already done a full sync, so only the overwritten data needs
  // syncing here.
  if (auto ec = data_sync_last ? platform::sync_file_data(fd.get()) : platform::sync_file(fd.get())) return fail(ec);
  if (auto ec = fd.close()) return fail(ec);
  return temp;
}

}  // namespace

std::expected<fs::path, std::error_code> write_temp_file_sync(const fs::path& target, std::string_view bytes,
                                                            std::optional<unsigned> mode) {
  // The view is captured by value and used while write_temp_with runs, before this call returns.
  return write_temp_with(target, mode, [bytes](int fd) { return write_all(fd, bytes); });
}

std::expected<fs::path, std::error_code> write_temp_file_head_last_sync(
    const fs::path& target, std::string_view rest, std::size_t head_size,
    const std::function<std::optional<std::string>()>& head, std::optional<unsigned> mode) {
  auto write = [&](int fd) -> std::error_code {
    // Zeros hold the head's place, so every block of the file is allocated
    // and made durable by the fsync below, which runs while `head` is still
    // being worked out. The head then overwrites them in place, and that
    // needs only a data sync: a fraction of a full one.
    if (auto ec = write_all(fd, std::string(head_size, '\0'))) return ec;
    if (auto ec = write_all(fd, rest)) return ec;
    if (auto ec = platform::sync_file(fd)) return ec;
    auto front = head();
    // A head that is absent or of the wrong length fails the write; write_temp_with then removes
    // the temporary file.
    if (!front || front->size() != head_size) return std::make_error_code(std::errc::invalid_argument);
    // Back to offset 0, so the head overwrites the zeros instead of extending the file.
    if (auto ec = platform::rewind_file(fd)) return ec;
    return write_all(fd, *front);
  };
  return write_temp_with(target, mode, write, true);
}

std::expected<void, std::error_code> replace_with_temp_file_sync(const fs::path& temp, const fs::path& target) {
  // On failure the temporary file is removed, so nothing of this replacement is left behind.
  if (auto ec = platform::rename_replacing(temp, target)) {
    (void)platform::remove_file(temp);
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
  UniqueFd old = platform::hold_replaced_file(target);
  // When the replacement fails, old is closed on return and no descriptor reaches the caller.
  if (auto replaced = replace_with_temp_file_sync(temp, target); !replaced) return std::unexpected(replaced.error());
  return old;
}

std::expected<void, std::error_code> write_file_atomic_sync(const fs::path& target, std::string_view bytes,
                                                            std::optional<unsigned> mode) {
  auto temp = write_temp_file_sync(target, bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  return replace_with_temp_file_sync(*temp, target);
}

std::expected<void, FileError> copy_file_durably(const fs::path& source, const fs::path& target,
                                                 std::optional<unsigned> mode) {
  // The source is opened before any temporary file exists, so an unopenable source leaves nothing
  // behind.
  auto from = open_for_reading(source);
  if (!from) return std::unexpected(FileError{source, from.error()});
  bool read_failed = false;
  auto temp = write_temp_with(target, mode, [&](int fd) { return copy_fd(from->get(), fd, &read_failed); });
  // read_failed separates a read error on the source from failures of the temporary file, such as
  // random_hex, open, write or sync.
  if (!temp) return std::unexpected(FileError{read_failed ? source : target, temp.error()});
  if (auto replaced = replace_with_temp_file_sync(*temp, target); !replaced) {
    return std::unexpected(FileError{target, replaced.error()});
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::error_code>> write_file_atomic(fs::path target, std::string bytes,
                                                                               std::optional<unsigned> mode) {
  // Named: GCC 12 destroys a lambda with by-value captures twice when it is
  // written inside a co_await operand.
  auto job = [target = std::move(target), bytes = std::move(bytes), mode] {
    return write_file_atomic_sync(target, bytes, mode);
  };
  // The blocking write runs on the pool, and the coroutine resumes here with its result.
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
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  // Read straight into the string, sized up front for a file that does not
  // change while read; one byte more tells its end (or growth) at once.
  const std::size_t most = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::size_t room = std::min<std::size_t>(64 * 1024, most);
  if (auto st = platform::entry_status(fd.get()); st && st->size > 0) {
    // Example: a 1000-byte file with max 4096 gets room 1001, and the 1-byte slack receives the
    // zero read that ends the loop. A 10000-byte file gets 4097, fills it and fails with
    // file_too_large.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(st->size, most - 1)) + 1;
  }
  std::size_t size = 0;
  std::error_code failed;
  bool at_end = false;
  while (!at_end && !failed) {
    // Checked before growing, so the buffer never grows past most once the limit is exceeded.
    if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    if (size == out.size()) {
      // Written in place: the bytes behind `size` are never zero-filled.
      const std::size_t grown = size == 0 ? room : std::min(size > most / 2 ? most : size * 2, most);
      // At least one byte of room, so every read has space and a zero read can only mean end of
      // file.
      const std::size_t room_now = std::max(grown, size + 1);
      out.resize_and_overwrite(room_now, [room_now](char*, std::size_t) { return room_now; });
    }
    auto n = platform::read_some(fd.get(), out.data() + size, out.size() - size);
    if (!n) {
      failed = n.error();
    } else if (*n == 0) {
      at_end = true;
    } else {
      size += *n;
    }
  }
  if (failed) return std::unexpected(failed);
  // The last read can push size past the limit after the check at the loop's top, so it is checked
  // again.
  if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Trims the unfilled room, whose contents were never written.
  out.resize(size);
  return {};
}

}  // namespace velmora
