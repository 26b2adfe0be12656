// A lowered PulseAudio playback stream as the state file records it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "native/audio/helper/duck_state.hpp"

namespace velmora::audio {

inline constexpr std::size_t kMaxChannels = 32;
inline constexpr std::uint32_t kMaxVolume = 0x7fffffffU;

struct StreamEntry {
  std::uint32_t index = 0;              // the server's stream index
  std::optional<std::int64_t> pid;      // the stream's process, when it told one
  std::vector<std::uint32_t> original;  // per-channel volume before the duck
  std::vector<std::uint32_t> ducked;    // per-channel volume the duck set
  bool operator==(const StreamEntry&) const = default;

  // {"index":...,"pid":...|null,"original":[...],"ducked":[...]}
  static OrderedJson to_json(const StreamEntry& entry);
  static std::optional<StreamEntry> from_json(const Json& value);
};

using DuckStateFile = DuckState<StreamEntry>;

}  // namespace velmora::audio
