// Custom sounds: the user's own audio files, one file per sound in
// custom-sounds/, named hashed_file_name(id, "sound"):
//
//   offset 0      4 bytes   header length H, big-endian, 1..8192
//   offset 4      H bytes   the Sound header, compact JSON
//                           {"id":…,"name":…,"type":…,"size":…,"sha256":…}
//   offset 4 + H  the rest  the audio bytes (1 byte to 8 MiB when written)
//
// Every command holds the store's sounds_lock while it touches the folder;
// a new sound is validated and decoded before the lock is taken. Reads trust
// nothing in a file: a header that does not name the file, or whose size or
// digest does not match the audio, reads as no sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "native/store/store.hpp"

namespace velmora::store {

inline constexpr std::string_view kCustomSoundsFolderName = "custom-sounds";
inline constexpr std::string_view kSoundExtension = "sound";
inline constexpr std::size_t kSoundHeaderMaxBytes = 8192;
inline constexpr std::size_t kSoundAudioMaxBytes = 8'388'608;
// The padded base64 length of kSoundAudioMaxBytes.
inline constexpr std::size_t kSoundBase64MaxBytes = 11'184'812;
inline constexpr std::size_t kSoundFileMaxBytes = 4 + kSoundHeaderMaxBytes + kSoundAudioMaxBytes;
inline constexpr std::size_t kSoundNameMaxBytes = 512;
inline constexpr std::size_t kSoundTypeMaxBytes = 128;

// The stored header of one sound, in its declared field order.
struct Sound {
  std::string id;
  std::string name;
  std::string type;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Sound&, const Sound&) = default;
};

// "custom:" followed by 1 to 128 ASCII letters, digits, "_" or "-".
bool is_custom_sound_id(std::string_view id);
// Not empty after trimming, at most 512 bytes, no C0 or C1 control character.
bool is_valid_sound_name(std::string_view name);
// type "/" subtype, each of ASCII letters, digits and "!#$&^_.+-", at most 128 bytes.
bool is_valid_sound_type(std::string_view type);

// The header as stored (compact, declared order).
std::string sound_header_json(const Sound& sound);
// A header text: an object with all five members of the right types (extra
// members ignored), no repeated member, nothing but white space after it.
std::optional<Sound> parse_sound_header(std::string_view text);
// The whole file: the length word, the header and the audio behind it.
std::string build_sound_file(const Sound& sound, std::string_view audio);
struct SoundFile {
  Sound sound;
  std::string_view audio;  // points into the parsed bytes
};
std::optional<SoundFile> parse_sound_file(std::string_view bytes);

// {"id","name","size","type"} of a sound.
Json sound_info_json(const Sound& sound);
// Whether `a` sorts before `b`: their "name" members (non-strings read as
// empty) in full Unicode lower case, compared byte by byte.
bool compare_sound_names(const Json& a, const Json& b);

// The five commands. Replies are those the web client receives.
boost::asio::awaitable<Json> save_custom_sound(Store& store, const Json& argument);
boost::asio::awaitable<Json> get_custom_sound(Store& store, std::string id);
boost::asio::awaitable<Json> list_custom_sounds(Store& store);
boost::asio::awaitable<bool> delete_custom_sound(Store& store, std::string id);
boost::asio::awaitable<std::size_t> clear_custom_sounds(Store& store);

// The sorted list of one folder, read without any lock. Blocking. A listed
// file whose length does not match its header (it cannot play) is said on
// standard error, once per name in `said` when given.
Json list_custom_sounds_sync(const std::filesystem::path& folder, std::set<std::string>* said = nullptr);

}  // namespace velmora::store
