// Small file operations the store shares with the rest of the program:
// keep-newest pruning of a folder, removal of hash-named files, the
// hash-based name of a stored item and data URLs.
//
// None of them takes a lock; callers hold the lock of the folder they touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace velmora::store {

// Keeps the `keep` newest entries whose names start with `prefix` and end
// with `suffix` (an empty prefix or suffix matches every name) and removes
// the others. Newest means the latest last-write time; equal times keep the
// greater path first. Never fails: an unreadable folder, entry or removal
// only shortens the work. Folders are never removed. Blocking.
void prune_files_sync(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                      std::size_t keep);
// The same on the blocking pool.
boost::asio::awaitable<void> prune_files(std::filesystem::path folder, std::string prefix, std::string suffix,
                                         std::size_t keep);

// Removes every entry named <64 hexadecimal digits, either case>.<ext> and
// answers how many were removed. An absent folder removes nothing (0); any
// other listing error is returned. Failed removals are skipped. Blocking.
std::expected<std::size_t, std::error_code> clear_hashed_files_sync(const std::filesystem::path& folder,
                                                                    std::string_view ext);
// The same on the blocking pool.
boost::asio::awaitable<std::expected<std::size_t, std::error_code>> clear_hashed_files(std::filesystem::path folder,
                                                                                       std::string ext);

// True for <64 hexadecimal digits, either case>.<ext>, the extension
// compared exactly after the last dot.
bool is_hashed_file_name(std::string_view name, std::string_view ext);

// 64 lowercase hexadecimal digits of the SHA-256 of `key`, ".", `ext`.
std::string hashed_file_name(std::string_view key, std::string_view ext);

// "data:" + mime + ";base64," + standard Base64 of `bytes` (padding kept).
std::string data_url(std::string_view mime, std::string_view bytes);
std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes);

}  // namespace velmora::store
