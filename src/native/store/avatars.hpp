// Creator avatars: each creator's picture as downloaded, one file per
// creator in creator-avatars/, named hashed_file_name(normalised id,
// "avatar"). The file holds the image bytes only; the type is sniffed again
// on every read, and only files of 12 to 262,144 bytes of a known image type
// are ever served. At most 100 avatars remain after a save.
//
// Every command holds the store's avatars_lock while it touches the folder;
// saveCreatorAvatar holds it across the download too, bounded by the save
// deadline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "native/store/store.hpp"

namespace velmora::store {

inline constexpr std::string_view kCreatorAvatarsFolderName = "creator-avatars";
inline constexpr std::string_view kAvatarExtension = "avatar";
inline constexpr std::size_t kAvatarMinBytes = 12;
inline constexpr std::size_t kAvatarMaxBytes = 262'144;
inline constexpr std::size_t kAvatarsKept = 100;

// "image/png", "image/jpeg", "image/webp", "image/gif" or "image/avif" from
// the first bytes; nothing for anything else or a size outside 12..262,144.
std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// The stored avatar of a normalised creator id as a data URL, or "". Blocking.
std::string read_creator_avatar_sync(const std::filesystem::path& profile_dir, std::string_view creator_id);

// The four avatar commands. `creator` is the command's text argument before
// normalisation.
boost::asio::awaitable<std::string> get_creator_avatar(Store& store, std::string creator);
// The data URL of the new image; on any failure the avatar stored before
// (or ""), which stays untouched.
boost::asio::awaitable<std::string> save_creator_avatar(Store& store, std::string creator, std::string address);
boost::asio::awaitable<bool> delete_creator_avatar(Store& store, std::string creator);
boost::asio::awaitable<bool> clear_creator_avatars(Store& store);

}  // namespace velmora::store
