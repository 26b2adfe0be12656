// The file-system calls the services need beyond std::filesystem: modes,
// removing a name that is never a folder, create-only files, positioned reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace velmora::platform {

enum class EntryKind { regular, folder, link, other };

struct EntryStatus {
  EntryKind kind = EntryKind::other;
  unsigned mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  std::int64_t ctime_ns = 0;  // status change time, nanoseconds since the epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What is at the path; through a final link when `follow_links`, else the
// link itself. The error (no_such_file_or_directory included) otherwise.
std::expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path, bool follow_links);

// Removes a file's name; never a folder (unlike std::filesystem::remove).
std::error_code remove_file(const std::filesystem::path& path);

// Sets the permission bits (through a final link).
std::error_code set_mode(const std::filesystem::path& path, unsigned mode);

// An open file at `path` to set the mode of: created with `mode` when
// missing, else opened as it is (never emptied), never through a final link.
std::expected<UniqueFd, std::error_code> open_creating(const std::filesystem::path& path, unsigned mode);

// A regular file (never a link) that others may read or write is narrowed to `mode`.
void narrow_private_file(const std::filesystem::path& path, unsigned mode = 0600);

// Creates an empty file with `mode`, only when nothing is at the path.
std::error_code create_file_exclusive(const std::filesystem::path& path, unsigned mode);

// Creates the file when it is missing (never through a link) and sets it to
// `mode`; a file that cannot be opened gets its mode set by path.
void make_file_private(const std::filesystem::path& path, unsigned mode = 0600);

// Exactly `size` bytes at `offset` of an open file; nothing on a short file
// or an error.
std::optional<std::string> read_exact_at(int fd, std::size_t size, std::uint64_t offset);

// The same from a file opened for the read.
std::optional<std::string> read_file_part(const std::filesystem::path& path, std::uint64_t offset, std::size_t size);

// Opens for writing a file only this user may read, created or emptied, never
// through a link; an older file's wider mode is narrowed too.
std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path);

// Opens for reading, never through a final link, and without waiting for a
// writer when the name is a FIFO (what was opened is for the caller to check).
std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path);

// What an open file is.
std::expected<EntryStatus, std::error_code> entry_status(int fd);

// A folder whose files are opened only where they lie inside it once every
// link on the way is resolved: a link that leads out of it (to a file or a
// folder) opens nothing, one that stays inside or comes back in opens its
// file. The folder is found at the first open that finds it and held from
// then on; each open is one walk from the held folder, with a second look
// only for a name whose walk left it. On Windows a name opens only as the
// file's own: exactly the names the folder lists, in their letter case (no
// short 8.3 name, no trailing dot or space, no link inside to another name).
class ConfinedFolder {
 public:
  explicit ConfinedFolder(std::filesystem::path folder);
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  // Opens `relative` (plain names under the folder, none "." or "..") for
  // reading; a folder opens too. no_such_file_or_directory when nothing is
  // there, cross_device_link when it lies outside. A FIFO never holds the
  // open up.
  std::expected<UniqueFd, std::error_code> open(const std::filesystem::path& relative) const;

  // The system's walk, which open() reaches through the FileCalls table.
  static std::expected<UniqueFd, std::error_code> system_open(const ConfinedFolder& folder,
                                                              const std::filesystem::path& relative);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands an open file over as the system's own handle (a descriptor on Linux,
// a HANDLE on Windows) to a library that takes one and closes it itself;
// -1 when it cannot be handed over.
std::intptr_t release_native_file(UniqueFd fd);

// Up to `size` bytes into `buffer`; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);

// Flushes an open file to the disk.
std::error_code sync_file(int fd);

// Starts writing a written range out to the disk without waiting for it
// (sync_file still waits for all of it).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// The steps durable writes are built from (files.hpp). Descriptors are the C
// runtime's, so one number means a file on every platform.

// Closes a descriptor; an interrupted close counts as closed.
std::error_code close_descriptor(int fd);

// Up to `size` bytes from `data`; how many were written.
std::expected<std::size_t, std::error_code> write_some(int fd, const char* data, std::size_t size);

enum class OpenFor {
  reading,
  writing,      // created or emptied
  writing_new,  // created; an existing file is file_exists
};
// Opens a file not inherited by children; a new file gets `mode` (on
// Windows, any mode without others' bits gives this user alone access).
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how,
                                                   unsigned mode = 0644);

// Flushes a file's bytes (not its metadata, where the system can tell them apart).
std::error_code sync_file_data(int fd);
// Flushes a file named by its path.
std::error_code sync_path(const std::filesystem::path& path);
// Makes a rename or a new entry in the folder survive a crash (Windows
// renames are written through instead, and this does nothing there).
std::error_code sync_folder(const std::filesystem::path& folder);

// Moves the next read or write to the file's start.
std::error_code rewind_file(int fd);
// Sets an open file's permission bits.
std::error_code set_file_mode(int fd, unsigned mode);

// Creates one folder; an existing one is file_exists.
std::error_code make_folder(const std::filesystem::path& path, unsigned mode);
// A second name for an existing file.
std::error_code make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name);
// Renames over whatever has the new name, written through to the disk.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when nothing has the new name (else file_exists).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// One call of the table below. It has no default and takes no null, so a
// table that leaves a call out does not compile.
template <class Signature>
class FileCallEntry;
template <class R, class... Args>
class FileCallEntry<R(Args...)> {
 public:
  // Implicit: an entry is written as the function itself.
  consteval FileCallEntry(R (*call)(Args...)) : call_(call) {
    if (call == nullptr) throw "a file call set to null";
  }
  FileCallEntry(std::nullptr_t) = delete;
  R operator()(Args... args) const { return call_(static_cast<Args>(args)...); }

 private:
  R (*call_)(Args...);
};

// The calls the durable file steps rest on (open, read, write, each sync,
// close, rename, link, make a folder, remove, set a mode) go through one
// table, so that a test can make a chosen call fail as the system would (a
// full disk half-way through a write, a sync that reports an I/O error) on
// every platform. The program never replaces it.
struct FileCalls {
  FileCallEntry<std::expected<UniqueFd, std::error_code>(const std::filesystem::path&, OpenFor, unsigned mode)>
      open_file;
  FileCallEntry<std::expected<UniqueFd, std::error_code>(const std::filesystem::path&)> create_private_file;
  FileCallEntry<std::expected<std::size_t, std::error_code>(int fd, const char* data, std::size_t size)> write_some;
  FileCallEntry<std::error_code(int fd)> sync_file;
  FileCallEntry<std::error_code(int fd)> sync_file_data;
  FileCallEntry<std::error_code(const std::filesystem::path&)> sync_path;
  FileCallEntry<std::error_code(const std::filesystem::path&)> sync_folder;
  FileCallEntry<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_replacing;
  FileCallEntry<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_no_replace;
  FileCallEntry<std::error_code(const std::filesystem::path& existing, const std::filesystem::path& name)>
      make_hard_link;
  FileCallEntry<std::expected<std::size_t, std::error_code>(int fd, char* buffer, std::size_t size)> read_some;
  FileCallEntry<std::error_code(int fd)> close_descriptor;
  FileCallEntry<std::error_code(const std::filesystem::path&, unsigned mode)> make_folder;
  FileCallEntry<std::error_code(const std::filesystem::path&)> remove_file;
  FileCallEntry<std::expected<UniqueFd, std::error_code>(const std::filesystem::path&)> open_no_follow;
  FileCallEntry<std::expected<UniqueFd, std::error_code>(const ConfinedFolder&, const std::filesystem::path& relative)>
      open_confined;
  FileCallEntry<std::error_code(const std::filesystem::path&, unsigned mode)> set_mode;
  FileCallEntry<std::error_code(int fd, unsigned mode)> set_file_mode;
  FileCallEntry<std::expected<UniqueFd, std::error_code>(const std::filesystem::path&, unsigned mode)> open_creating;
};
// The system's own calls.
const FileCalls& system_file_calls();
// What each platform gives system_file_calls(); everything else goes through
// the table, so call these only to build one.
namespace system_calls {
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, OpenFor how, unsigned mode);
std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path);
std::expected<std::size_t, std::error_code> write_some(int fd, const char* data, std::size_t size);
std::error_code sync_file(int fd);
std::error_code sync_file_data(int fd);
std::error_code sync_path(const std::filesystem::path& path);
std::error_code sync_folder(const std::filesystem::path& folder);
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name);
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);
std::error_code close_descriptor(int fd);
std::error_code make_folder(const std::filesystem::path& path, unsigned mode);
std::error_code remove_file(const std::filesystem::path& path);
std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path);
std::error_code set_mode(const std::filesystem::path& path, unsigned mode);
std::error_code set_file_mode(int fd, unsigned mode);
std::expected<UniqueFd, std::error_code> open_creating(const std::filesystem::path& path, unsigned mode);
}  // namespace system_calls
// Puts `calls` in place (nullptr: the system's) and answers the table it
// replaced. `calls` must outlive its use; a caller already inside a call
// finishes it with the table it started with.
const FileCalls* replace_file_calls(const FileCalls* calls);

// file_cause for the portable codes (std::errc); each platform's file_cause
// brings its own codes to them first.
FileCause file_cause_of_errno(std::error_code ec);

// How long a file step waits for another program that holds the file (on
// Windows: a virus scanner, an indexer, a backup tool) before it gives up
// with device_or_resource_busy; answers the wait it replaced. Tests shorten
// it; the program never changes it.
inline constexpr std::chrono::milliseconds kDefaultBusyFileWait{3000};
std::chrono::milliseconds set_busy_file_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds busy_file_wait();

// A reference that keeps the file at `path` alive after a rename replaces it,
// so its blocks are freed when the reference closes; empty where the
// platform has no such reference or nothing is there.
UniqueFd hold_replaced_file(const std::filesystem::path& path);

}  // namespace velmora::platform
