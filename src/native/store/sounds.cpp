#include "native/store/sounds.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>


#include "base/json_fields.hpp"
#include "base/async/runtime.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "base/text.hpp"
#include "native/store/file_helpers.hpp"
#include "platform/file_ops.hpp"
#include "platform/text_case.hpp"

namespace velmora::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdPrefix = "custom:";
constexpr std::size_t kIdRestMax = 128;
const Json kWriteFailed = Json{{"error", "sound-write-failed"}};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_type_part(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return is_ascii_alnum(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

fs::path sound_path(const fs::path& folder, std::string_view id) {
  return folder / hashed_file_name(id, kSoundExtension);
}

std::uint32_t read_be32(std::string_view bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

// A listed file's header, read without its audio, and whether the file's
// length is the one the header names.
struct ListedSound {
  Sound sound;
  bool whole = false;
};

std::optional<ListedSound> read_listed_header(const fs::path& path, std::string_view file_name) {
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  std::optional<Sound> sound;
  std::uint64_t expected_size = 0;
  if (auto word = platform::read_exact_at(fd->get(), 4, 0)) {
    const std::uint32_t length = read_be32(*word);
    if (length >= 1 && length <= kSoundHeaderMaxBytes) {
      if (auto header = platform::read_exact_at(fd->get(), length, 4)) sound = parse_sound_header(*header);
      if (sound) expected_size = 4 + std::uint64_t{length} + sound->size;
    }
  }
  const auto st = platform::entry_status(fd->get());
  fd->reset();
  if (!sound || !is_custom_sound_id(sound->id)) return std::nullopt;
  if (hashed_file_name(sound->id, kSoundExtension) != file_name) return std::nullopt;
  const bool whole = st && st->size == expected_size && sound->sha256.size() == 64;
  return ListedSound{std::move(*sound), whole};
}

// Says once per run (per name in `said`, when given) that a stored sound
// cannot be played.
void say_damaged_sound(const fs::path& path, std::set<std::string>* said, std::string_view why) {
  const std::string name = path_to_utf8(path.filename());
  if (said != nullptr && !said->insert(name).second) return;
  lines::report_line("własne dźwięki: " + path_to_utf8(path) + " " + std::string(why) + "; nie można go odtworzyć");
}

// The memory of a file's bytes, kept for the next save or read.
constexpr std::size_t kKeptBufferMaxBytes = kSoundFileMaxBytes + 1;

// `bytes` is memory to read the file into. A stored file that fails a check
// reads as null and is said (once per name in `said`).
Json get_sync(const fs::path& folder, const std::string& id, std::string& bytes, std::set<std::string>* said) {
  const fs::path path = sound_path(folder, id);
  auto damaged = [&](std::string_view why) {
    say_damaged_sound(path, said, why);
    return Json();
  };
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Json();
  if (size > kSoundFileMaxBytes) return damaged("jest większy, niż może być zapisany dźwięk");
  // Bounded again while reading: the file may grow between the two steps.
  if (!read_file_limited_into(path, kSoundFileMaxBytes, bytes)) return Json();
  auto file = parse_sound_file(bytes);
  if (!file) return damaged("nie ma czytelnego nagłówka");
  const Sound& sound = file->sound;
  if (sound.id != id) return damaged("zawiera inny dźwięk");
  if (sound.size != file->audio.size()) return damaged("nie zawiera dźwięku, który podaje jego nagłówek");
  // The digest is checked on another thread while the text is made.
  ParallelPart<std::string> digest([audio = file->audio] { return sha256_hex(audio); });
  std::string text = base64_encode(file->audio);
  if (sound.sha256 != digest.join()) return damaged("nie zgadza się ze skrótem z nagłówka");
  Json reply = sound_info_json(sound);
  reply["bytes"] = std::move(text);
  return reply;
}

// The front of a stored sound: the header's length (4 bytes, big-endian),
// then the header.
std::string sound_file_head(const Sound& sound) {
  const std::string header = sound_header_json(sound);
  const auto length = static_cast<std::uint32_t>(header.size());
  std::string head;
  head.reserve(4 + header.size());
  head += static_cast<char>((length >> 24) & 0xFF);
  head += static_cast<char>((length >> 16) & 0xFF);
  head += static_cast<char>((length >> 8) & 0xFF);
  head += static_cast<char>(length & 0xFF);
  head += header;
  return head;
}

// Writes the file decode_sound_file built, its header still without the
// digest: the audio goes to the disk while another thread digests it, and
// the header is written in front last.
bool save_sync(const fs::path& folder, Sound sound, std::string& file, std::size_t header_size) {
  if (!create_folders_synced(folder)) return false;
  const std::string_view audio = std::string_view(file).substr(4 + header_size);
  ParallelPart<std::string> digest([audio] { return sha256_hex(audio); });
  const fs::path target = sound_path(folder, sound.id);
  bool header_fits = true;
  auto head = [&]() -> std::optional<std::string> {
    sound.sha256 = digest.join();
    std::string front = sound_file_head(sound);
    if (front.size() != 4 + header_size) {
      header_fits = false;
      return std::nullopt;
    }
    return front;
  };
  auto temp = write_temp_file_head_last_sync(target, audio, 4 + header_size, head);
  if (!temp && !header_fits) {
    // Not expected; the plain way still gives the right file.
    return write_file_atomic_sync(target, build_sound_file(sound, audio)).has_value();
  }
  if (!temp) return false;
  auto old = replace_with_temp_file_keeping_old_sync(*temp, target);
  if (!old) return false;
  // The replaced sound's blocks are freed off the answer's path.
  if (old->get() >= 0) post_to_blocking_pool([old = std::move(*old)] {});
  return true;
}

// The argument of saveCustomSound checked, with its audio decoded into
// `buffer` from `offset` on (the buffer is sized to end with the audio; the
// bytes before `offset` are left for the caller to fill); its digest is
// left for the caller.
std::optional<Sound> check_new_sound(const Json& argument, std::string& buffer, std::size_t offset) {
  if (!argument.is_object()) return std::nullopt;
  const std::string* id = json_string(json_member(argument, "id"));
  if (id == nullptr || !is_custom_sound_id(*id)) return std::nullopt;
  const std::string* name = json_string(json_member(argument, "name"));
  if (name == nullptr || !is_valid_sound_name(*name)) return std::nullopt;
  const std::string* type = json_string(json_member(argument, "type"));
  if (type == nullptr || !is_valid_sound_type(*type)) return std::nullopt;
  const std::string* text = json_string(json_member(argument, "bytes"));
  if (text == nullptr || text->size() > kSoundBase64MaxBytes) return std::nullopt;
  const auto size = base64_decoded_size(*text);
  if (!size || *size == 0 || *size > kSoundAudioMaxBytes) return std::nullopt;
  bool decoded = false;
  // One pass from the text into its place; nothing is zero-filled first.
  buffer.resize_and_overwrite(offset + *size, [&](char* p, std::size_t) {
    decoded = base64_decode_into(*text, p + offset);
    return offset + *size;
  });
  if (!decoded) return std::nullopt;
  const std::string_view audio = std::string_view(buffer).substr(offset);
  return Sound{*id, *name, *type, audio.size(), std::string()};
}

// The stored file of a new sound, built around its audio: the audio is
// decoded straight to its place behind room for a header of the final
// length (the digest is always 64 digits), which save_sync fills. Nothing
// when the argument fails a rule.
struct DecodedSound {
  Sound sound;  // without its digest yet
  std::size_t header_size = 0;
};
std::optional<DecodedSound> decode_sound_file(const Json& argument, std::string& file) {
  if (!argument.is_object()) return std::nullopt;
  const std::string* id = json_string(json_member(argument, "id"));
  const std::string* name = json_string(json_member(argument, "name"));
  const std::string* type = json_string(json_member(argument, "type"));
  const std::string* text = json_string(json_member(argument, "bytes"));
  const auto size = text != nullptr ? base64_decoded_size(*text) : std::nullopt;
  if (!size || id == nullptr || name == nullptr || type == nullptr) return std::nullopt;
  const std::size_t header_size = sound_header_json(Sound{*id, *name, *type, *size, std::string(64, '0')}).size();
  if (header_size > kSoundHeaderMaxBytes) return std::nullopt;
  auto sound = check_new_sound(argument, file, 4 + header_size);
  if (!sound) return std::nullopt;
  return DecodedSound{std::move(*sound), header_size};
}

}  // namespace

bool is_custom_sound_id(std::string_view id) {
  if (!id.starts_with(kIdPrefix)) return false;
  const std::string_view rest = id.substr(kIdPrefix.size());
  if (rest.empty() || rest.size() > kIdRestMax) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

bool is_valid_sound_name(std::string_view name) {
  if (name.size() > kSoundNameMaxBytes) return false;
  if (trim_white_space(name).empty()) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto c = decode_utf8(rest);
    if (!c) return false;
    if (c->value < 0x20 || (c->value >= 0x7F && c->value <= 0x9F)) return false;
    rest.remove_prefix(c->length);
  }
  return true;
}

bool is_valid_sound_type(std::string_view type) {
  if (type.size() > kSoundTypeMaxBytes) return false;
  const auto slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  return is_type_part(type.substr(0, slash)) && is_type_part(type.substr(slash + 1));
}

std::string sound_header_json(const Sound& sound) {
  OrderedJson header = OrderedJson::object();
  header["id"] = sound.id;
  header["name"] = sound.name;
  header["type"] = sound.type;
  header["size"] = sound.size;
  header["sha256"] = sound.sha256;
  return dump_json(header);
}

std::optional<Sound> parse_sound_header(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  const std::string* id = json_string(json_member(object, "id"));
  const std::string* name = json_string(json_member(object, "name"));
  const std::string* type = json_string(json_member(object, "type"));
  const std::string* digest = json_string(json_member(object, "sha256"));
  const auto size = json_non_negative_integer(json_member(object, "size"));
  if (id == nullptr || name == nullptr || type == nullptr || digest == nullptr || !size) return std::nullopt;
  return Sound{*id, *name, *type, *size, *digest};
}

std::string build_sound_file(const Sound& sound, std::string_view audio) {
  std::string file = sound_file_head(sound);
  file.reserve(file.size() + audio.size());
  file += audio;
  return file;
}

std::optional<SoundFile> parse_sound_file(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t length = read_be32(bytes);
  if (length < 1 || length > kSoundHeaderMaxBytes || bytes.size() - 4 < length) return std::nullopt;
  auto sound = parse_sound_header(bytes.substr(4, length));
  if (!sound) return std::nullopt;
  return SoundFile{std::move(*sound), bytes.substr(4 + length)};
}

Json sound_info_json(const Sound& sound) {
  return Json{{"id", sound.id}, {"name", sound.name}, {"size", sound.size}, {"type", sound.type}};
}

bool compare_sound_names(const Json& a, const Json& b) {
  return platform::unicode_lower(json_text_or_empty(a.value("name", Json()))) <
         platform::unicode_lower(json_text_or_empty(b.value("name", Json())));
}

Json list_custom_sounds_sync(const fs::path& folder, std::set<std::string>* said) {
  struct Entry {
    std::string key;
    Json info;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error in the middle ends the listing; what was gathered is answered.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!is_hashed_file_name(name, kSoundExtension)) continue;
    auto listed = read_listed_header(it->path(), name);
    if (!listed) continue;
    if (!listed->whole) say_damaged_sound(it->path(), said, "nie zawiera dźwięku, który podaje jego nagłówek");
    Json info = sound_info_json(listed->sound);
    entries.push_back({platform::unicode_lower(listed->sound.name), std::move(info)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  Json list = Json::array();
  for (auto& entry : entries) list.push_back(std::move(entry.info));
  return list;
}

boost::asio::awaitable<Json> save_custom_sound(Store& store, const Json& argument) {
  std::optional<DecodedSound> decoded;
  std::string file = store.take_sound_buffer();
  try {
    decoded = decode_sound_file(argument, file);
  } catch (const std::exception&) {
    co_return kWriteFailed;
  }
  if (!decoded) {
    store.keep_sound_buffer(std::move(file), kKeptBufferMaxBytes);
    co_return kWriteFailed;
  }

  auto guard = co_await store.sounds_lock.lock();
  const Json info = sound_info_json(decoded->sound);
  auto job = [folder = store.profile_dir() / kCustomSoundsFolderName, decoded = std::move(*decoded),
              file = std::move(file)]() mutable {
    bool saved = false;
    try {
      saved = save_sync(folder, std::move(decoded.sound), file, decoded.header_size);
    } catch (const std::exception&) {
    }
    return std::pair{saved, std::move(file)};
  };
  auto [saved, buffer] = co_await on_blocking_pool(std::move(job));
  store.keep_sound_buffer(std::move(buffer), kKeptBufferMaxBytes);
  if (!saved) co_return kWriteFailed;
  // A new file in its place is said again should it fail later.
  store.sounds_said_damaged.erase(hashed_file_name(json_text_or_empty(info["id"]), kSoundExtension));
  co_return info;
}

boost::asio::awaitable<Json> get_custom_sound(Store& store, std::string id) {
  if (!is_custom_sound_id(id)) co_return Json();
  auto guard = co_await store.sounds_lock.lock();
  auto job = [folder = store.profile_dir() / kCustomSoundsFolderName, id = std::move(id),
              bytes = store.take_sound_buffer(), said = &store.sounds_said_damaged]() mutable {
    Json reply;
    try {
      reply = get_sync(folder, id, bytes, said);
    } catch (const std::exception&) {
    }
    return std::pair{std::move(reply), std::move(bytes)};
  };
  auto [reply, buffer] = co_await on_blocking_pool(std::move(job));
  store.keep_sound_buffer(std::move(buffer), kKeptBufferMaxBytes);
  co_return std::move(reply);
}

boost::asio::awaitable<Json> list_custom_sounds(Store& store) {
  auto guard = co_await store.sounds_lock.lock();
  // The lock is held until the job is done: the set is the job's alone.
  auto job = [folder = store.profile_dir() / kCustomSoundsFolderName, said = &store.sounds_said_damaged] {
    try {
      return list_custom_sounds_sync(folder, said);
    } catch (const std::exception&) {
      return Json::array();
    }
  };
  Json reply = co_await on_blocking_pool(std::move(job));
  co_return reply;
}

boost::asio::awaitable<bool> delete_custom_sound(Store& store, std::string id) {
  if (!is_custom_sound_id(id)) co_return false;
  auto guard = co_await store.sounds_lock.lock();
  auto job = [path = sound_path(store.profile_dir() / kCustomSoundsFolderName, id)] {
    return !platform::remove_file(path);
  };
  const bool removed = co_await on_blocking_pool(std::move(job));
  co_return removed;
}

boost::asio::awaitable<std::size_t> clear_custom_sounds(Store& store) {
  auto guard = co_await store.sounds_lock.lock();
  auto op = clear_hashed_files(store.profile_dir() / kCustomSoundsFolderName, std::string(kSoundExtension));
  auto cleared = co_await std::move(op);
  co_return cleared ? *cleared : 0;
}

}  // namespace velmora::store
