/*
 * Stores, reads, replaces and removes creator avatars as files under the profile folder, one per
 * normalised creator id. Each command normalises the id, takes avatars_lock and does its disk work
 * on the blocking pool. Saving downloads through a replaceable fetch under a deadline and stores
 * only bytes whose sniffed type equals the declared one, then prunes the folder; any failure falls
 * back to reading what was stored before.
 */
#include "native/store/avatars.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "platform/files.hpp"
#include "base/ids.hpp"
#include "native/store/avatar_download.hpp"
#include "native/store/file_helpers.hpp"
#include "platform/file_ops.hpp"

namespace velmora::store {

namespace fs = std::filesystem;

namespace {

fs::path avatar_path(const fs::path& profile_dir, std::string_view creator_id) {
  // The file name comes from hashing the id, so any id text maps to a fixed-length name inside the
  // folder.
  return profile_dir / kCreatorAvatarsFolderName / hashed_file_name(creator_id, kAvatarExtension);
}

bool starts_with_bytes(std::string_view bytes, std::size_t offset, std::string_view expected) {
  // The length check comes first so substr never reads past the end; short input simply fails to
  // match.
  return bytes.size() >= offset + expected.size() && bytes.substr(offset, expected.size()) == expected;
}

// Writes the image and prunes the folder to the newest avatars. Blocking.
bool store_image(const fs::path& profile_dir, std::string_view creator_id, std::string_view bytes) {
  const fs::path folder = profile_dir / kCreatorAvatarsFolderName;
  if (!create_folders_synced(folder)) return false;
  if (!write_file_atomic_sync(avatar_path(profile_dir, creator_id), bytes)) return false;
  // Pruning runs only after a successful write and keeps the kAvatarsKept newest files by
  // modification time; its errors are ignored.
  prune_files_sync(folder, "", "." + std::string(kAvatarExtension), kAvatarsKept);
  return true;
}

}  // namespace

std::optional<std::string_view> sniff_image_type(std::string_view b) {
  // The minimum of 12 bytes also guarantees that b[11] exists for the last check.
  if (b.size() < kAvatarMinBytes || b.size() > kAvatarMaxBytes) return std::nullopt;
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, 0, "RIFF"sv) && starts_with_bytes(b, 8, "WEBP"sv)) return "image/webp";
  if (starts_with_bytes(b, 0, "GIF87a"sv) || starts_with_bytes(b, 0, "GIF89a"sv)) return "image/gif";
  // Compared at fixed offsets, with byte 11 choosing between two accepted variants.
  if (starts_with_bytes(b, 4, "ftyp"sv) && starts_with_bytes(b, 8, "avi"sv) && (b[11] == 'f' || b[11] == 's')) {
    return "image/avif";
  }
  return std::nullopt;
}

std::string read_creator_avatar_sync(const fs::path& profile_dir, std::string_view creator_id) {
  const fs::path path = avatar_path(profile_dir, creator_id);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file, a stat error or a file over the limit all read as no avatar.
  if (ec || size > kAvatarMaxBytes) return "";
  // Bounded again while reading: the file may have grown since.
  auto bytes = read_file_limited(path, kAvatarMaxBytes);
  if (!bytes) return "";
  auto type = sniff_image_type(*bytes);
  if (!type) return "";
  // Bytes on disk are sniffed again, so a file of unknown type is never served.
  return data_url(*type, *bytes);
}

boost::asio::awaitable<std::string> get_creator_avatar(Store& store, std::string creator) {
  auto id = normalize_creator_id(creator);
  if (!id) co_return "";
  // Held across the read so a concurrent save or delete cannot change the file mid-read.
  auto guard = co_await store.avatars_lock.lock();
  auto job = [dir = store.profile_dir(), id = std::move(*id)] { return read_creator_avatar_sync(dir, id); };
  std::string reply = co_await on_blocking_pool(std::move(job));
  co_return reply;
}

boost::asio::awaitable<std::string> save_creator_avatar(Store& store, std::string creator, std::string address) {
  auto id = normalize_creator_id(creator);
  if (!id) co_return "";
  auto guard = co_await store.avatars_lock.lock();

  AvatarFetch fetch = store.avatars.fetch;
  // The default fetch uses the stock download options; a fetch set in store.avatars replaces it.
  if (!fetch) fetch = [](std::string url) { return download_avatar_image(std::move(url)); };
  auto download = fetch(std::move(address));
  // fetched is tested at both levels below; only when both hold a value is there an image.
  auto fetched = co_await with_timeout(std::move(download), store.avatars.save_deadline);

  if (fetched && *fetched) {
    AvatarImage image = std::move(**fetched);
    // Whatever the fetch answered, only a known image of its declared type is stored.
    if (sniff_image_type(image.bytes) == std::optional<std::string_view>(image.mime)) {
      // The job reads image by reference; the coroutine frame that owns image waits on the job, so
      // it stays in place.
      auto job = [dir = store.profile_dir(), id = *id, &image] {
        try {
          return store_image(dir, id, image.bytes);
        } catch (const std::exception&) {
          return false;
        }
      };
      const bool stored = co_await on_blocking_pool(std::move(job));
      if (stored) co_return data_url(image.mime, image.bytes);
    }
  }
  // Read under the same lock: this is the avatar stored before the call.
  auto job = [dir = store.profile_dir(), id = std::move(*id)] { return read_creator_avatar_sync(dir, id); };
  std::string previous = co_await on_blocking_pool(std::move(job));
  co_return previous;
}

boost::asio::awaitable<bool> delete_creator_avatar(Store& store, std::string creator) {
  auto id = normalize_creator_id(creator);
  if (!id) co_return false;
  auto guard = co_await store.avatars_lock.lock();
  auto job = [path = avatar_path(store.profile_dir(), *id)] {
    const auto ec = platform::remove_file(path);
    // A file already gone counts as deleted, so repeating the command still answers true.
    return !ec || ec == std::errc::no_such_file_or_directory;
  };
  const bool removed = co_await on_blocking_pool(std::move(job));
  co_return removed;
}

boost::asio::awaitable<bool> clear_creator_avatars(Store& store) {
  auto guard = co_await store.avatars_lock.lock();
  auto op = clear_hashed_files(store.profile_dir() / kCreatorAvatarsFolderName, std::string(kAvatarExtension));
  auto cleared = co_await std::move(op);
  // True even when nothing was removed; false only when listing the folder failed.
  co_return cleared.has_value();
}

}  // namespace velmora::store
