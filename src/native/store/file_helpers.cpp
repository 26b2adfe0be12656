/*
 * Shared file helpers for the store: naming files by a SHA-256 hex digest, recognising such names,
 * pruning a folder to its newest matching files, clearing hashed files, and building data URLs.
 * The synchronous forms block on disk; each awaitable form moves its arguments into a job and runs
 * it on the blocking pool.
 */
#include "native/store/file_helpers.hpp"

#include <algorithm>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/file_ops.hpp"

namespace velmora::store {

namespace fs = std::filesystem;

bool is_hashed_file_name(std::string_view name, std::string_view ext) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (name.substr(dot + 1) != ext) return false;
  const std::string_view stem = name.substr(0, dot);
  // The stem must be exactly 64 hex digits, the length hashed_file_name produces, so other files
  // in the folder are never taken for hashed ones.
  return stem.size() == 64 && std::all_of(stem.begin(), stem.end(), is_hex_digit);
}

void prune_files_sync(const fs::path& folder, std::string_view prefix, std::string_view suffix, std::size_t keep) {
  struct Entry {
    std::int64_t mtime_ns;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path_to_utf8(path.filename());
    // An empty prefix matches every name, which is what store_image passes.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const auto st = platform::entry_status(path, false);
    // Entries whose status cannot be read are left out, so they are never pruned.
    if (!st) continue;
    entries.push_back({st->mtime_ns, path});
  }
  // An error while listing ends the listing; what was gathered is still pruned.
  if (entries.size() <= keep) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Newest first, with equal times ordered by path so the result does not depend on listing
    // order; with 103 matches and keep 100, indices 100 to 102, the three oldest, are removed.
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path > b.path;
  });
  for (std::size_t i = keep; i < entries.size(); ++i) {
    // unlink, not remove: a matching folder must stay.
    (void)platform::remove_file(entries[i].path);
  }
}

boost::asio::awaitable<void> prune_files(fs::path folder, std::string prefix, std::string suffix, std::size_t keep) {
  auto job = [folder = std::move(folder), prefix = std::move(prefix), suffix = std::move(suffix), keep] {
    prune_files_sync(folder, prefix, suffix, keep);
  };
  co_await on_blocking_pool(std::move(job));
}

std::expected<std::size_t, std::error_code> clear_hashed_files_sync(const fs::path& folder, std::string_view ext) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder holds nothing, so it counts as zero removed rather than as an error.
    if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
    return std::unexpected(ec);
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_hashed_file_name(path_to_utf8(it->path().filename()), ext)) continue;
    // remove_file answers an error code that is empty on success; failed removals are skipped and
    // not counted.
    if (!platform::remove_file(it->path())) ++removed;
  }
  // An error while iterating stops the loop and is reported even if some files were already
  // removed.
  if (ec) return std::unexpected(ec);
  return removed;
}

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> clear_hashed_files(fs::path folder,
                                                                                       std::string ext) {
  auto job = [folder = std::move(folder), ext = std::move(ext)] { return clear_hashed_files_sync(folder, ext); };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

std::string hashed_file_name(std::string_view key, std::string_view ext) {
  std::string name = sha256_hex(key);
  name += '.';
  name += ext;
  return name;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

std::string data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return data_url(mime, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::store
