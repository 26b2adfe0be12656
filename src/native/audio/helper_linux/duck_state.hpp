// The helper's state file: who ducked (owner token, pid and start ticks) and,
// for each lowered playback stream, its volume before and after. Written
// durably before anything is lowered; deleted once everything is restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::audio {

inline constexpr std::size_t kMaxStateFileBytes = 1 << 20;
inline constexpr std::size_t kMaxChannels = 32;
inline constexpr std::uint32_t kMaxVolume = 0x7fffffffU;

struct StreamEntry {
  std::uint32_t index = 0;            // the server's stream index
  std::optional<std::int64_t> pid;    // the stream's process, when it told one
  std::vector<std::uint32_t> original;  // per-channel volume before the duck
  std::vector<std::uint32_t> ducked;    // per-channel volume the duck set
  bool operator==(const StreamEntry&) const = default;
};

struct DuckStateFile {
  std::string owner_token;
  std::int64_t owner_pid = 0;
  std::string owner_start_ticks;  // decimal digits; empty when unknown
  std::vector<StreamEntry> entries;
  bool operator==(const DuckStateFile&) const = default;
};

// {"schema":1,"ownerToken":...,"ownerPid":...,"ownerStartTicks":...,"entries":[...]}
std::string serialize_duck_state(const DuckStateFile& state);
// Nothing for anything that is not a well-formed file of schema 1.
std::optional<DuckStateFile> parse_duck_state(std::string_view text);

enum class StateFileStatus { missing, unreadable, corrupt, loaded };
struct LoadedState {
  StateFileStatus status = StateFileStatus::missing;
  DuckStateFile state;
};
LoadedState load_duck_state(const std::filesystem::path& path);

// Replaces the file durably (temporary file, fsync, rename, fsync folder).
bool store_duck_state(const std::filesystem::path& path, const DuckStateFile& state);
// Deletes the file and syncs its folder; a missing file counts as deleted.
bool remove_duck_state(const std::filesystem::path& path);
// Keeps an unparsable file beside the state path instead of losing it.
bool set_aside_corrupt_state(const std::filesystem::path& path);

}  // namespace velmora::audio
