// Durable file replacement and bounded reads.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace velmora {

// A descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (if any) and holds `fd`.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and says whether the close failed (EINTR counts as closed:
  // Linux has released the descriptor then). Closing nothing succeeds.
  std::error_code close();

 private:
  int fd_ = -1;
};

// A path from UTF-8 text (on Windows a path made from a narrow string reads
// it byte by byte, while path::string() gives UTF-8 back).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path as UTF-8 text, for lines and names. A Windows name may hold half a
// UTF-16 pair (the file system allows it; path::string() throws on it): that
// half reads as U+FFFD. Linux gives the name's bytes as they are.
std::string path_to_utf8(const std::filesystem::path& path);

// Where a file step failed and why.
struct FileError {
  std::filesystem::path path;
  std::error_code code;
};

// The temporary name used while replacing `target`: its extension replaced by
// the 16 hexadecimal digits and ".tmp" (a name without extension gets them
// appended after a dot).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view hex16);

// True for a file name atomic_temp_path makes: a non-empty stem, ".", 16
// lowercase hexadecimal digits, ".tmp".
bool is_atomic_temp_name(std::string_view name);

// Removes what replacements killed half-way left in `folder`: regular files
// (never links or folders) whose names is_atomic_temp_name accepts, sub-folders
// not entered. Answers how many were removed; an unreadable folder removes
// nothing. Blocking; run it before anything writes into the folder.
std::size_t remove_atomic_temp_files(const std::filesystem::path& folder);

// Replaces `target` with exactly `bytes`: write a temporary file in the same
// folder, fsync it, rename it over the target, fsync the folder. On any
// failure the temporary file is removed and the target is untouched. Blocking.
// The new file keeps the mode of the one it replaces, or gets `mode` when
// given (0600 for a file that holds a secret: never readable by others, not
// even while it is being written).
std::expected<void, std::error_code> write_file_atomic_sync(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            std::optional<unsigned> mode = std::nullopt);

// The two halves of write_file_atomic_sync, for a caller that has work to do
// between them: the first writes and syncs the temporary file and answers its
// path (nothing is left on failure); the second renames it over the target
// and syncs the folder (removing the temporary file on failure).
std::expected<std::filesystem::path, std::error_code> write_temp_file_sync(
    const std::filesystem::path& target, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);
std::expected<void, std::error_code> replace_with_temp_file_sync(const std::filesystem::path& temp,
                                                                 const std::filesystem::path& target);
// replace_with_temp_file_sync that keeps the replaced file (if any) open in
// the answered descriptor: the file system frees its blocks only when that
// closes, which for megabytes takes milliseconds the caller may spend
// elsewhere (closing it on another thread after answering).
std::expected<UniqueFd, std::error_code> replace_with_temp_file_keeping_old_sync(const std::filesystem::path& temp,
                                                                                const std::filesystem::path& target);
// write_temp_file_sync for a file whose first `head_size` bytes are known
// only once the rest is on its way: `rest` is written behind them and synced,
// then `head` gives exactly `head_size` bytes for the front; nothing (or
// another size) fails the write with invalid_argument.
std::expected<std::filesystem::path, std::error_code> write_temp_file_head_last_sync(
    const std::filesystem::path& target, std::string_view rest, std::size_t head_size,
    const std::function<std::optional<std::string>()>& head, std::optional<unsigned> mode = std::nullopt);

// Replaces `target` with a copy of the file at `source`, as
// write_file_atomic_sync does (a failed step leaves `target` as it was and
// no temporary file). A failure names `source` when it could not be opened
// or read, else `target`. Blocking.
std::expected<void, FileError> copy_file_durably(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 std::optional<unsigned> mode = std::nullopt);

// The same on the blocking pool.
boost::asio::awaitable<std::expected<void, std::error_code>> write_file_atomic(
    std::filesystem::path target, std::string bytes, std::optional<unsigned> mode = std::nullopt);

// Reads a whole file of at most `max_bytes`; a larger file is file_too_large.
// The _into form reads into `out` (replacing what it held; unspecified after
// a failure), whose memory is used again when it is large enough.
std::expected<void, std::error_code> read_file_limited_into(const std::filesystem::path& path, std::size_t max_bytes,
                                                            std::string& out);
std::expected<std::string, std::error_code> read_file_limited(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Writes every byte to the descriptor, through short writes and EINTR.
std::error_code write_all(int fd, std::string_view bytes);

// fsync of a folder, so a rename or a new entry in it survives a crash.
std::error_code sync_directory(const std::filesystem::path& dir);

// fsync of a file by its path.
std::error_code fsync_path(const std::filesystem::path& path);

// Copies everything left to read from `from` to `to`. A failed read sets
// `*read_failed` (when given), so a caller can name the file at fault.
std::error_code copy_fd(int from, int to, bool* read_failed = nullptr);

// Opens a file for reading (close-on-exec).
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);

// Creates the folder and its missing parents (mode `mode`), each new entry
// flushed into its parent before the next step relies on it. A file where a
// folder should be is not_a_directory.
std::expected<void, FileError> create_folders_synced(const std::filesystem::path& folder, unsigned mode = 0755);

// Whether anything is at the path (a dangling link counts).
std::expected<bool, FileError> entry_exists(const std::filesystem::path& path);

// Places the flushed temporary file under the destination's name, create-only:
// a destination that appeared meanwhile is kept. The folder is flushed before
// the temporary name goes; the temporary file is gone in every case.
std::expected<void, FileError> link_new_file(const std::filesystem::path& temp,
                                             const std::filesystem::path& destination);

// Writes a temporary file (mode `mode`) through `fill`, flushes it and links it
// into place; nothing when the destination exists. A failed step removes the
// temporary file. Blocking.
std::expected<void, FileError> place_new_file(const std::filesystem::path& destination,
                                              const std::function<std::error_code(int fd)>& fill,
                                              unsigned mode = 0600);

// How a damaged file is kept: moved out of its place, or copied beside it
// (a hard link, which needs no read access; where links are refused, the
// given bytes are written instead).
enum class KeepAside { move, copy };

// Keeps a damaged file under a name of its own in its folder, never
// replacing anything: `name` when it is free, else `name` with "-2", "-3", ...
// before its extension. Answers the new path, or why nothing was kept.
// Blocking.
std::expected<std::filesystem::path, std::error_code> keep_file_aside(
    const std::filesystem::path& path, std::string_view name, KeepAside how,
    std::optional<std::string_view> bytes = std::nullopt);

// An error's text as UTF-8, for a line or an answer (Windows formats its
// system errors in the ANSI code page through error_code::message()).
std::string error_text(const std::error_code& ec);

// Why nothing can be written into `folder` now: no_space_on_device when its
// file system has (almost) no room left, read_only_file_system or the access
// error when it cannot be written; empty when neither is seen.
std::error_code folder_write_problem(const std::filesystem::path& folder);
// ENOSPC / EDQUOT, and EROFS / EACCES.
bool is_disk_full(std::error_code ec);
bool is_read_only(std::error_code ec);

// What a failed file step comes down to, for the words a person reads: the
// same cause whichever system reported it (Windows' own codes included).
enum class FileCause {
  path_not_found,  // a folder or drive on the way is missing, or is a file
  access_denied,
  in_use,  // another program holds the file (on Windows, without sharing it)
  disk_full,
  read_only,  // the file system takes no writes
  invalid_name,
  other,
};
FileCause file_cause(std::error_code ec);

}  // namespace velmora
