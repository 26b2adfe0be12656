/*
 * Reads and writes the Linux state file for PulseAudio streams: the owner's token, pid and start
 * ticks, and, for each sink input, its index, pid and per-channel volumes before and after
 * ducking. parse_duck_state accepts only a well-formed schema 1 object and rejects the whole file
 * if any entry is malformed. load_duck_state turns read and parse failures into a StateFileStatus.
 * store_duck_state writes an atomic, synced replacement, and remove_duck_state deletes the file
 * and flushes its folder.
 */
#include "native/audio/helper_linux/duck_state.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"

namespace velmora::audio {

namespace fs = std::filesystem;

namespace {

// A file with any other schema parses as nothing and loads as corrupt.
constexpr int kSchema = 1;

std::optional<std::vector<std::uint32_t>> read_volumes(const Json* value) {
  // A volume must be a non-empty array of at most kMaxChannels values, each from 0 to kMaxVolume.
  if (value == nullptr || !value->is_array() || value->empty() || value->size() > kMaxChannels) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& v : *value) {
    // Negative integers are refused before the unsigned read.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > kMaxVolume) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

bool is_integer(const Json* value) { return value != nullptr && value->is_number_integer(); }

}  // namespace

std::string serialize_duck_state(const DuckStateFile& state) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : state.entries) {
    OrderedJson entry;
    entry["index"] = e.index;
    // A stream with no single process is written with a null pid.
    entry["pid"] = e.pid ? OrderedJson(*e.pid) : OrderedJson(nullptr);
    entry["original"] = e.original;
    entry["ducked"] = e.ducked;
    entries.push_back(std::move(entry));
  }
  OrderedJson root;
  root["schema"] = kSchema;
  root["ownerToken"] = state.owner_token;
  root["ownerPid"] = state.owner_pid;
  root["ownerStartTicks"] = state.owner_start_ticks;
  root["entries"] = std::move(entries);
  return dump_json(root);
}

std::optional<DuckStateFile> parse_duck_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  const Json* schema = json_member(root, "schema");
  if (!is_integer(schema) || schema->get<std::int64_t>() != kSchema) return std::nullopt;
  const Json* token = json_member(root, "ownerToken");
  const Json* owner_pid = json_member(root, "ownerPid");
  const Json* ticks = json_member(root, "ownerStartTicks");
  const Json* entries = json_member(root, "entries");
  if (token == nullptr || !token->is_string() || !is_integer(owner_pid) || ticks == nullptr || !ticks->is_string() ||
      entries == nullptr || !entries->is_array()) {
    return std::nullopt;
  }
  DuckStateFile state;
  state.owner_token = token->get<std::string>();
  state.owner_pid = owner_pid->get<std::int64_t>();
  state.owner_start_ticks = ticks->get<std::string>();
  for (const auto& e : *entries) {
    if (!e.is_object()) return std::nullopt;
    const Json* index = json_member(e, "index");
    const Json* pid = json_member(e, "pid");
    // An index must be an unsigned integer that fits 32 bits. Example: 4294967296 rejects the
    // whole file.
    if (index == nullptr || !index->is_number_unsigned() || index->get<std::uint64_t>() > 0xffffffffULL) {
      return std::nullopt;
    }
    StreamEntry entry;
    entry.index = static_cast<std::uint32_t>(index->get<std::uint64_t>());
    // A missing or null pid leaves the entry without a process.
    if (pid != nullptr && !pid->is_null()) {
      if (!is_integer(pid)) return std::nullopt;
      entry.pid = pid->get<std::int64_t>();
    }
    auto original = read_volumes(json_member(e, "original"));
    auto ducked = read_volumes(json_member(e, "ducked"));
    // The two volume arrays must have equal channel counts. Example: an original of 2 values with
    // a ducked of 1 rejects the file.
    if (!original || !ducked || original->size() != ducked->size()) return std::nullopt;
    entry.original = std::move(*original);
    entry.ducked = std::move(*ducked);
    state.entries.push_back(std::move(entry));
  }
  return state;
}

LoadedState load_duck_state(const fs::path& path) {
  auto bytes = read_file_limited(path, kMaxStateFileBytes);
  if (!bytes) {
    // A too-large file is classed corrupt rather than unreadable, so callers set it aside instead
    // of failing.
    if (bytes.error() == std::errc::no_such_file_or_directory) return {StateFileStatus::missing, {}};
    if (bytes.error() == std::errc::file_too_large) return {StateFileStatus::corrupt, {}};
    return {StateFileStatus::unreadable, {}};
  }
  auto state = parse_duck_state(*bytes);
  if (!state) return {StateFileStatus::corrupt, {}};
  return {StateFileStatus::loaded, std::move(*state)};
}

bool store_duck_state(const fs::path& path, const DuckStateFile& state) {
  // The replacement is atomic and synced, and mode 0600 limits it to its owner.
  return write_file_atomic_sync(path, serialize_duck_state(state), 0600).has_value();
}

bool remove_duck_state(const fs::path& path) {
  // ENOENT means the file is already deleted, which counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return !sync_directory(path.parent_path());
}

bool set_aside_corrupt_state(const fs::path& path) {
  // Under a name of its own each time: a second damage never replaces the first.
  auto kept = keep_damaged_file(path, path.filename().string() + ".corrupt", KeepAside::move,
                                "wyciszanie dźwięku: plik stanu " + path.string());
  // A file that is already gone counts as set aside.
  return kept || kept.error() == std::errc::no_such_file_or_directory;
}

}  // namespace velmora::audio
