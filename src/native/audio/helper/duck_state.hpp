// The helper's state file: who ducked (owner token, pid and start ticks) and,
// for each lowered playback item (a PulseAudio stream, a Windows audio
// session), its volume before and after. Written durably before anything is
// lowered; deleted once everything is restored. The envelope is the same on
// every platform; an entry's fields are the platform's own (`Entry::to_json`
// and `Entry::from_json`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_fields.hpp"

namespace velmora::audio {

inline constexpr std::size_t kMaxStateFileBytes = 1 << 20;

struct StateOwner {
  std::string token;
  std::int64_t pid = 0;
  std::string start_ticks;  // decimal digits; empty when unknown
  bool operator==(const StateOwner&) const = default;
};

template <class Entry>
struct DuckState {
  std::string owner_token;
  std::int64_t owner_pid = 0;
  std::string owner_start_ticks;
  std::vector<Entry> entries;
  bool operator==(const DuckState&) const = default;
};

enum class StateFileStatus { missing, unreadable, corrupt, loaded };

template <class Entry>
struct LoadedState {
  StateFileStatus status = StateFileStatus::missing;
  DuckState<Entry> state;
};

namespace detail {
// {"schema":1,"ownerToken":...,"ownerPid":...,"ownerStartTicks":...,"entries":[...]}
std::string serialize_state_envelope(const StateOwner& owner, OrderedJson entries);
// The owner and the entries array of a well-formed envelope of schema 1.
std::optional<std::pair<StateOwner, Json>> parse_state_envelope(std::string_view text);
// The file's bytes, or why there are none (missing, unreadable, corrupt when too large).
std::optional<std::string> read_state_bytes(const std::filesystem::path& path, StateFileStatus& status);
bool write_state_bytes(const std::filesystem::path& path, std::string_view bytes);
}  // namespace detail

template <class Entry>
std::string serialize_duck_state(const DuckState<Entry>& state) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : state.entries) entries.push_back(Entry::to_json(e));
  return detail::serialize_state_envelope({state.owner_token, state.owner_pid, state.owner_start_ticks},
                                          std::move(entries));
}

// Nothing for anything that is not a well-formed file of schema 1.
template <class Entry>
std::optional<DuckState<Entry>> parse_duck_state(std::string_view text) {
  auto envelope = detail::parse_state_envelope(text);
  if (!envelope) return std::nullopt;
  DuckState<Entry> state;
  state.owner_token = std::move(envelope->first.token);
  state.owner_pid = envelope->first.pid;
  state.owner_start_ticks = std::move(envelope->first.start_ticks);
  for (const auto& e : envelope->second) {
    if (!e.is_object()) return std::nullopt;
    std::optional<Entry> entry = Entry::from_json(e);
    if (!entry) return std::nullopt;
    state.entries.push_back(std::move(*entry));
  }
  return state;
}

template <class Entry>
LoadedState<Entry> load_duck_state(const std::filesystem::path& path) {
  LoadedState<Entry> out;
  auto bytes = detail::read_state_bytes(path, out.status);
  if (!bytes) return out;
  auto state = parse_duck_state<Entry>(*bytes);
  if (!state) return {StateFileStatus::corrupt, {}};
  return {StateFileStatus::loaded, std::move(*state)};
}

// Replaces the file durably (temporary file, flush, rename, flush folder),
// readable by this user only.
template <class Entry>
bool store_duck_state(const std::filesystem::path& path, const DuckState<Entry>& state) {
  return detail::write_state_bytes(path, serialize_duck_state(state));
}

// An entry's "pid": its process id, or null for an item of no single process.
OrderedJson pid_to_json(const std::optional<std::int64_t>& pid);
// Reads it back into `pid` (a missing member is null); false for anything else.
bool pid_from_json(const Json* value, std::optional<std::int64_t>& pid);

// An entry as both platforms write it: the item's own key under `key_name`,
// then "pid", "original" and "ducked" (the volumes in the platform's form).
template <class Entry, class Key>
OrderedJson entry_to_json(const Entry& e, const char* key_name, Key Entry::*key) {
  OrderedJson entry;
  entry[key_name] = e.*key;
  entry["pid"] = pid_to_json(e.pid);
  entry["original"] = e.original;
  entry["ducked"] = e.ducked;
  return entry;
}

// Reads one back: `read_key` and `read_volume` take a member (nullptr when
// missing) and give nothing for a value the platform does not accept.
template <class Entry, class Key, class ReadKey, class ReadVolume>
std::optional<Entry> entry_from_json(const Json& value, const char* key_name, Key Entry::*key, ReadKey read_key,
                                     ReadVolume read_volume) {
  auto item = read_key(json_member(value, key_name));
  if (!item) return std::nullopt;
  Entry entry;
  entry.*key = std::move(*item);
  if (!pid_from_json(json_member(value, "pid"), entry.pid)) return std::nullopt;
  auto original = read_volume(json_member(value, "original"));
  auto ducked = read_volume(json_member(value, "ducked"));
  if (!original || !ducked) return std::nullopt;
  entry.original = std::move(*original);
  entry.ducked = std::move(*ducked);
  return entry;
}

// Deletes the file and flushes its folder; a missing file counts as deleted.
bool remove_duck_state(const std::filesystem::path& path);
// Keeps an unparsable file beside the state path instead of losing it.
bool set_aside_corrupt_state(const std::filesystem::path& path);

}  // namespace velmora::audio
