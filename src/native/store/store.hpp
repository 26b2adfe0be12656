// The store state: the profile folder and the locks that serialise every
// access to the store's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velmora::store {

// A downloaded avatar: one of the sniffed image types and its bytes.
struct AvatarImage {
  std::string mime;
  std::string bytes;
};

// Fetches the image at an address; nothing on any failure. Cancelling the
// awaiting coroutine abandons the fetch.
using AvatarFetch = std::function<boost::asio::awaitable<std::optional<AvatarImage>>(std::string address)>;

struct AvatarOptions {
  // How long saveCreatorAvatar waits for the download (holding avatars_lock).
  std::chrono::milliseconds save_deadline{std::chrono::seconds(12)};
  // Empty: the guarded download of avatar_download.hpp with its defaults.
  AvatarFetch fetch;
};

// Milliseconds since the Unix epoch; tests replace it to name files predictably.
using WallClock = std::function<std::uint64_t()>;

class Store {
 public:
  explicit Store(std::filesystem::path profile_dir) : profile_dir_(std::move(profile_dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& profile_dir() const { return profile_dir_; }

  AsyncMutex user_data_lock;  // canonical-user-data.json, the archive and the backups
  AsyncMutex sounds_lock;     // custom-sounds
  AsyncMutex avatars_lock;    // creator-avatars

  // The stamps of saved documents and backup names. Set before first use.
  WallClock clock = now_ms;
  // How avatars are fetched. Set before first use.
  AvatarOptions avatars;

  // Stored sounds already said to fail their check (by file name), so each
  // is said once per run. Only under sounds_lock.
  std::set<std::string> sounds_said_damaged;

  // One large buffer kept between sound commands (the file a save writes,
  // the file a read reads): fresh megabytes cost a page fault per page on
  // every use. Empty when none is kept or another command holds it.
  std::string take_sound_buffer() {
    std::lock_guard lock(spare_mutex_);
    return std::exchange(spare_, {});
  }
  // Keeps `buffer` when it is larger than the one kept and at most `most` bytes.
  void keep_sound_buffer(std::string buffer, std::size_t most) {
    if (buffer.capacity() > most) return;
    buffer.clear();
    std::lock_guard lock(spare_mutex_);
    if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
  }

 private:
  std::filesystem::path profile_dir_;
  std::mutex spare_mutex_;
  std::string spare_;
};

// Touches no file and cannot fail.
inline std::shared_ptr<Store> new_store(std::filesystem::path profile_dir) {
  return std::make_shared<Store>(std::move(profile_dir));
}

}  // namespace velmora::store
