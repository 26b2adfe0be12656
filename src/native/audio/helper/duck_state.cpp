/*
 * Implements the platform-independent parts of the state file: the JSON envelope around the
 * platform's entries, the read that sorts failures into a StateFileStatus, the durable write,
 * removal, and setting a damaged file aside. The header's templates serialize entries and pass
 * them to serialize_state_envelope. Parsing runs the other way: parse_state_envelope checks the
 * owner fields and leaves each entry to the platform's from_json.
 */
#include "native/audio/helper/duck_state.hpp"

#include "base/json_fields.hpp"
#include "platform/file_ops.hpp"
#include "platform/files.hpp"

namespace velmora::audio {

namespace fs = std::filesystem;

namespace {

// Any other schema value makes the file unparsable, which load_duck_state reports as corrupt.
constexpr int kSchema = 1;

bool is_integer(const Json* value) { return value != nullptr && value->is_number_integer(); }

}  // namespace

namespace detail {

std::string serialize_state_envelope(const StateOwner& owner, OrderedJson entries) {
  OrderedJson root;
  root["schema"] = kSchema;
  root["ownerToken"] = owner.token;
  root["ownerPid"] = owner.pid;
  root["ownerStartTicks"] = owner.start_ticks;
  root["entries"] = std::move(entries);
  return dump_json(root);
}

std::optional<std::pair<StateOwner, Json>> parse_state_envelope(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  const Json* schema = json_member(root, "schema");
  // A schema stored as a string or as a float fails the integer test and is rejected.
  if (!is_integer(schema) || schema->get<std::int64_t>() != kSchema) return std::nullopt;
  const Json* token = json_member(root, "ownerToken");
  const Json* owner_pid = json_member(root, "ownerPid");
  const Json* ticks = json_member(root, "ownerStartTicks");
  const Json* entries = json_member(root, "entries");
  // ownerStartTicks may be an empty string but must be present as a string; a missing or null
  // member rejects the file.
  if (token == nullptr || !token->is_string() || !is_integer(owner_pid) || ticks == nullptr || !ticks->is_string() ||
      entries == nullptr || !entries->is_array()) {
    return std::nullopt;
  }
  StateOwner owner{token->get<std::string>(), owner_pid->get<std::int64_t>(), ticks->get<std::string>()};
  // The entries array is copied out of the parsed tree, and the platform's from_json checks each
  // entry later.
  return std::pair<StateOwner, Json>{std::move(owner), *entries};
}

std::optional<std::string> read_state_bytes(const fs::path& path, StateFileStatus& status) {
  auto bytes = read_file_limited(path, kMaxStateFileBytes);
  if (bytes) return std::move(*bytes);
  // Only a missing file is classed missing; restore_items then answers ok with nothing restored.
  if (bytes.error() == std::errc::no_such_file_or_directory) {
    status = StateFileStatus::missing;
  } else if (bytes.error() == std::errc::file_too_large) {
    // A file over kMaxStateFileBytes is classed corrupt, so callers set it aside instead of
    // failing with state-unreadable.
    status = StateFileStatus::corrupt;
  } else {
    status = StateFileStatus::unreadable;
  }
  return std::nullopt;
}

bool write_state_bytes(const fs::path& path, std::string_view bytes) {
  // Mode 0600 gives read and write permission to the file's owner only.
  return write_file_atomic_sync(path, bytes, 0600).has_value();
}

}  // namespace detail

OrderedJson pid_to_json(const std::optional<std::int64_t>& pid) { return pid ? OrderedJson(*pid) : OrderedJson(nullptr); }

bool pid_from_json(const Json* value, std::optional<std::int64_t>& pid) {
  pid.reset();
  // A missing member and an explicit null both leave pid empty and succeed.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_number_integer()) return false;
  pid = value->get<std::int64_t>();
  return true;
}

bool remove_duck_state(const fs::path& path) {
  if (auto ec = platform::remove_file(path); ec && ec != std::errc::no_such_file_or_directory) return false;
  // A false result from sync_directory counts as success. The folder is flushed so that the
  // deletion itself is made durable.
  return !sync_directory(path.parent_path());
}

bool set_aside_corrupt_state(const fs::path& path) {
  // Under a name of its own each time: a second damage never replaces the first.
  auto kept = keep_damaged_file(path, path_to_utf8(path.filename()) + ".corrupt", KeepAside::move,
                                "wyciszanie dźwięku: plik stanu " + path_to_utf8(path));
  // A file that vanished before it could be moved counts as set aside.
  return kept || kept.error() == std::errc::no_such_file_or_directory;
}

}  // namespace velmora::audio
