// The file-system calls the services need beyond std::filesystem: modes,
// removing a name that is never a folder, create-only files, positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/files.hpp"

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

// Opens for reading, never through a final link.
std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path);

// What an open file is.
std::expected<EntryStatus, std::error_code> entry_status(int fd);

// Up to `size` bytes into `buffer`; 0 at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size);

// Flushes an open file to the disk.
std::error_code sync_file(int fd);

// Starts writing a written range out to the disk without waiting for it
// (sync_file still waits for all of it).
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace velmora::platform
