/*
 * Keeps the volumes of ducked OBS inputs (temporarily lowered ones) and mirrors them in a JSON
 * state file in the profile folder, so a crash or disconnect can be undone at the next connection.
 * duck_input reads the current volume, records the entry and saves the file before asking OBS to
 * lower it; further ducks of the same input only raise depth and renew the lease. restore_duck
 * counts depth down. At the last holder, or when forced, it sets the original volume back only if
 * OBS still shows the applied one, then forgets the entry and saves again. load_duck_state reads
 * the file on the blocking pool, sets damaged or foreign files aside and salvages what it can.
 * Functions taking the controller need the OBS lock.
 */
#include "native/obs/obs_ducks.hpp"

#include <stdio.h>

#include <cerrno>
#include <cmath>

#include "base/async/runtime.hpp"
#include "platform/files.hpp"
#include "base/json_fields.hpp"
#include "platform/file_ops.hpp"

namespace velmora::obs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The size limit handed to read_file_limited for the state file.
constexpr std::size_t kDuckStateLimit = 8 * 1024 * 1024;

fs::path duck_state_path(const ObsController& controller) { return controller.profile_dir / kDuckStateFileName; }

// depth is the number of duck calls holding the input, and inputVolumeMul is the applied
// multiplier.
Json duck_reply(const std::string& input_name, std::uint64_t depth, double volume) {
  return Json{{"inputName", input_name}, {"depth", depth}, {"inputVolumeMul", volume}};
}

Json restore_reply(const std::string& input_name, bool restored) {
  return Json{{"inputName", input_name}, {"restored", restored}};
}

// All four fields must be present with the right types. depth is not stored, so every loaded entry
// starts at 1. Empty names and non-finite volumes pass here and are dropped later by
// load_duck_state.
std::optional<Duck> parse_entry(const Json& entry) {
  const std::string* name = json_string(json_member(entry, "inputName"));
  const auto original = json_number(json_member(entry, "original"));
  const auto applied = json_number(json_member(entry, "applied"));
  const auto expires_at = json_non_negative_integer(json_member(entry, "expiresAt"));
  if (name == nullptr || !original || !applied || !expires_at) return std::nullopt;
  return Duck{*name, *original, *applied, *expires_at, 1};
}

// The entries of a state file that does not read whole (cut short, or with
// a bad entry among good ones): each complete entry object that reads as an
// entry, so their inputs still get their volume back.
std::vector<Duck> salvage_entries(std::string_view text) {
  std::vector<Duck> out;
  // Only the exact text "entries":[ with no white space inside is recognized; without it nothing
  // is salvaged.
  constexpr std::string_view kEntries = "\"entries\":[";
  std::size_t pos = text.find(kEntries);
  if (pos == std::string_view::npos) return out;
  pos += kEntries.size();
  // Characters between objects, such as commas and spaces, are stepped over until the closing
  // bracket. For {"entries":[{…complete…},{"inputN the first object is kept and the scan stops in
  // the second.
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ']') break;
    if (c != '{') {
      ++pos;
      continue;
    }
    // The end of this object: braces outside strings, escapes skipped.
    int depth = 0;
    bool in_string = false;
    std::size_t end = pos;
    for (; end < text.size(); ++end) {
      const char d = text[end];
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string,
        // and braces inside names are not counted.
        if (d == '\\') ++end;
        else if (d == '"') in_string = false;
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{') {
        ++depth;
      } else if (d == '}' && --depth == 0) {
        break;
      }
    }
    // An entry with no closing brace is dropped, and so is everything after it.
    if (end >= text.size()) break;  // cut short inside this entry
    // A complete object that fails to parse or lacks a field is skipped, not fatal, unlike in
    // parse_duck_state.
    if (auto parsed = parse_json_strict(text.substr(pos, end + 1 - pos))) {
      if (auto duck = parse_entry(*parsed)) out.push_back(std::move(*duck));
    }
    pos = end + 1;
  }
  return out;
}

// missing: no file. unreadable: set aside with nothing recovered. other_schema: a valid file of
// another schema, set aside unread. loaded: entries to merge.
enum class LoadOutcome { missing, unreadable, other_schema, loaded };

struct LoadResult {
  LoadOutcome outcome = LoadOutcome::missing;
  std::vector<Duck> entries;
};

LoadResult read_duck_state(const fs::path& path, std::uint64_t stamp) {
  auto bytes = read_file_limited(path, kDuckStateLimit);
  // A missing file is the normal empty state; any other read error falls through and the file is
  // set aside.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return {};
  std::optional<StoredDucks> stored;
  if (bytes) stored = parse_duck_state(*bytes);
  if (!stored || stored->schema != 1) {
    // Kept under a name of its own, so whatever it held survives the next save.
    const std::string aside =
        path_to_utf8(path.stem()) + ".unreadable-" + std::to_string(stamp) + path_to_utf8(path.extension());
    (void)keep_damaged_file(path, aside, KeepAside::move, "wyciszanie OBS: plik stanu " + path_to_utf8(path));
    if (stored) return {LoadOutcome::other_schema, {}};
    // A file of another schema is not ours to read; one of ours that is
    // damaged still tells which inputs were lowered and from what volume.
    const auto schema = parse_json_strict(bytes ? *bytes : std::string_view{});
    // ours is true when the bytes do not parse, are not an object, or name schema 1. So
    // {"schema":2,...} with a bad entry is not salvaged, while a cut-short file is.
    const bool ours = !schema || !schema->is_object() || json_non_negative_integer(json_member(*schema, "schema")) == 1u;
    if (!bytes || !ours) return {LoadOutcome::unreadable, {}};
    auto entries = salvage_entries(*bytes);
    // When nothing was salvaged it counts as unreadable, so connect_obs runs no restore.
    if (entries.empty()) return {LoadOutcome::unreadable, {}};
    report_line("wyciszanie OBS: z uszkodzonego pliku stanu odczytano " + std::to_string(entries.size()) +
                " ściszonych źródeł; wracają do swojej głośności.");
    return {LoadOutcome::loaded, std::move(entries)};
  }
  return {LoadOutcome::loaded, std::move(stored->entries)};
}

}  // namespace

// Entry order follows the unordered_map and can differ between saves. depth is left out, so a
// reload starts every entry at 1.
std::string duck_state_json(const std::unordered_map<std::string, Duck>& ducks) {
  Json entries = Json::array();
  for (const auto& [name, duck] : ducks) {
    entries.push_back(Json{{"applied", duck.applied},
                           {"expiresAt", duck.expires_at},
                           {"inputName", duck.input_name},
                           {"original", duck.original}});
  }
  return dump_json(Json{{"entries", std::move(entries)}, {"schema", 1}});
}

// Runs the same checks as read_duck_state but only reads. It returns an empty text for a missing
// file or a valid schema-1 file; otherwise it says what the next connection will do with the file.
std::string duck_state_notice(const fs::path& profile_dir) {
  const fs::path path = profile_dir / kDuckStateFileName;
  auto bytes = read_file_limited(path, kDuckStateLimit);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return {};
  const std::string prefix = "wyciszanie OBS: plik stanu " + path_to_utf8(path);
  if (!bytes) {
    return prefix + " nie daje się odczytać (" + error_text(bytes.error()) +
           "); przy następnym połączeniu z OBS zostanie odłożony, a wymienione w nim źródła zachowają obecną głośność";
  }
  const auto stored = parse_duck_state(*bytes);
  if (stored && stored->schema == 1) return {};
  if (stored) {
    return prefix + " jest w innej wersji (schema " + std::to_string(stored->schema) +
           "); przy następnym połączeniu z OBS zostanie odłożony bez odczytu";
  }
  return prefix + " jest uszkodzony; przy następnym połączeniu z OBS wymienione w nim źródła odzyskają głośność, a "
                  "plik zostanie odłożony";
}

// A schema other than 1, up to 255, is still returned, so callers can tell another schema from
// damage. A single entry failing parse_entry rejects the whole file, which sends read_duck_state
// to salvage.
std::optional<StoredDucks> parse_duck_state(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::nullopt;
  const auto schema = json_non_negative_integer(json_member(*parsed, "schema"));
  const Json* entries = json_member(*parsed, "entries");
  if (!schema || *schema > 255 || entries == nullptr || !entries->is_array()) return std::nullopt;
  StoredDucks stored;
  stored.schema = *schema;
  for (const Json& entry : *entries) {
    auto duck = parse_entry(entry);
    if (!duck) return std::nullopt;  // one bad entry spoils the file
    stored.entries.push_back(std::move(*duck));
  }
  return stored;
}

asio::awaitable<ObsResult<void>> save_duck_state(ObsController& controller) {
  const fs::path target = duck_state_path(controller);
  // With no ducks the file is removed instead of written empty. A file already gone counts as
  // success, and the directory sync result is ignored.
  if (controller.ducks.empty()) {
    auto job = [target] {
      if (auto ec = platform::remove_file(target)) return ec == std::errc::no_such_file_or_directory;
      (void)sync_directory(target.parent_path());
      return true;
    };
    auto remove = on_blocking_pool(std::move(job));
    auto removed = co_await std::move(remove);
    if (!removed) co_return std::unexpected(kObsDuckStateWriteFailed);
    co_return ObsResult<void>{};
  }
  // Otherwise the whole map is written on every save.
  auto write = write_file_atomic(target, duck_state_json(controller.ducks));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(kObsDuckStateWriteFailed);
  co_return ObsResult<void>{};
}

asio::awaitable<bool> load_duck_state(ObsController& controller) {
  // The stamp comes from the controller clock before the job leaves for the blocking pool, so
  // aside names follow ObsOptions::clock.
  auto job = [path = duck_state_path(controller), stamp = controller.now_ms()] { return read_duck_state(path, stamp); };
  auto read = on_blocking_pool(std::move(job));
  LoadResult result = co_await std::move(read);
  if (result.outcome != LoadOutcome::loaded) co_return false;
  for (Duck& duck : result.entries) {
    // Entries with an empty name or non-finite volumes are dropped. A loaded entry replaces any
    // in-memory duck of the same name.
    if (duck.input_name.empty() || !std::isfinite(duck.original) || !std::isfinite(duck.applied)) continue;
    // The name is copied before the duck is moved from.
    std::string name = duck.input_name;
    controller.ducks.insert_or_assign(std::move(name), std::move(duck));
  }
  co_return true;
}

asio::awaitable<ObsResult<Json>> duck_input(ObsController& controller, std::string input_name, double level) {
  // Even a repeat duck needs the connection.
  if (!controller.socket) co_return std::unexpected(kObsDisconnected);
  const std::uint64_t lease = controller.options.duck_lease_ms;

  if (auto it = controller.ducks.find(input_name); it != controller.ducks.end()) {
    // Already ducked: hold it once more and renew the lease; OBS is not asked.
    it->second.depth += 1;
    // With the default lease of 90000 and now at 1000, the duck now expires at 91000.
    it->second.expires_at = controller.now_ms() + lease;
    const std::uint64_t depth = it->second.depth;
    const double applied = it->second.applied;
    // If this save fails, the raised depth and lease stay in memory and the call reports
    // kObsDuckStateWriteFailed.
    auto save = save_duck_state(controller);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(kObsDuckStateWriteFailed);
    co_return duck_reply(input_name, depth, applied);
  }

  auto get = obs_request(controller, "GetInputVolume", Json{{"inputName", input_name}});
  auto volume = co_await std::move(get);
  if (!volume) co_return std::unexpected(volume.error());
  const auto current = json_number(json_member(*volume, "inputVolumeMul"));
  // A missing, negative or non-finite volume refuses the duck before anything changes.
  if (!current || !std::isfinite(*current) || *current < 0) co_return std::unexpected(kObsInputVolumeInvalid);

  // level scales the current multiplier: current 0.8 with level 0.25 gives 0.2. level is not
  // range-checked here.
  const double applied = *current * level;
  controller.ducks.insert_or_assign(input_name,
                                    Duck{input_name, *current, applied, controller.now_ms() + lease, 1});
  // On disk before OBS changes: a crash from here on is recovered at the next connection.
  auto save = save_duck_state(controller);
  auto saved = co_await std::move(save);
  if (!saved) {
    // The entry is taken out again, so memory agrees with the unchanged file and OBS is untouched.
    controller.ducks.erase(input_name);
    co_return std::unexpected(kObsDuckStateWriteFailed);
  }

  auto set = obs_request(controller, "SetInputVolume", Json{{"inputName", input_name}, {"inputVolumeMul", applied}});
  auto changed = co_await std::move(set);
  if (!changed) {
    if (changed.error() == kObsRequestFailed) {
      // OBS refused: the volume is as it was, so nothing is ducked.
      controller.ducks.erase(input_name);
      auto forget = save_duck_state(controller);
      auto forgotten = co_await std::move(forget);
      (void)forgotten;
    }
    // Otherwise the change may have happened: the entry stays for a restore.
    co_return std::unexpected(changed.error());
  }
  co_return duck_reply(input_name, 1, applied);
}

asio::awaitable<ObsResult<Json>> restore_duck(ObsController& controller, std::string input_name, bool force) {
  auto it = controller.ducks.find(input_name);
  if (it == controller.ducks.end()) co_return restore_reply(input_name, false);

  // A non-forced restore at depth 3 only drops to 2 and replies restored false with depth 2; OBS
  // is not asked.
  if (!force && it->second.depth >= 2) {
    it->second.depth -= 1;
    const std::uint64_t depth = it->second.depth;
    auto save = save_duck_state(controller);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(kObsDuckStateWriteFailed);
    Json reply = restore_reply(input_name, false);
    reply["depth"] = depth;
    co_return reply;
  }

  const double original = it->second.original;
  const double applied = it->second.applied;
  auto get = obs_request(controller, "GetInputVolume", Json{{"inputName", input_name}});
  auto volume = co_await std::move(get);
  // If the volume cannot be read, the entry stays, so a later restore or upkeep pass can try
  // again.
  if (!volume) co_return std::unexpected(volume.error());
  const auto current = json_number(json_member(*volume, "inputVolumeMul"));
  // A volume moved away from the duck's means the user set it: leave it.
  const bool untouched = current && std::fabs(*current - applied) < kRestoreTolerance;
  if (untouched) {
    auto set =
        obs_request(controller, "SetInputVolume", Json{{"inputName", input_name}, {"inputVolumeMul", original}});
    auto changed = co_await std::move(set);
    // If the set fails, the entry stays for another attempt.
    if (!changed) co_return std::unexpected(changed.error());
  }

  // The entry is forgotten whether the volume was restored or left to the user; "restored" in the
  // reply tells which.
  controller.ducks.erase(input_name);
  auto save = save_duck_state(controller);
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(kObsDuckStateWriteFailed);
  co_return restore_reply(input_name, untouched);
}

asio::awaitable<Json> restore_all_ducks(ObsController& controller) {
  // Names are copied first because restore_duck erases entries during the loop. One failed input
  // does not stop the rest; it appears as {"inputName", "error"}.
  std::vector<std::string> names;
  names.reserve(controller.ducks.size());
  for (const auto& [name, duck] : controller.ducks) names.push_back(name);
  Json results = Json::array();
  for (const std::string& name : names) {
    auto restore = restore_duck(controller, name, true);
    auto restored = co_await std::move(restore);
    if (restored) {
      results.push_back(std::move(*restored));
    } else {
      results.push_back(Json{{"inputName", name}, {"error", restored.error()}});
    }
  }
  co_return results;
}

}  // namespace velmora::obs
