/*
 * Converts a StreamEntry to and from the state file's JSON, keyed by its stream index, passing
 * entry_from_json the readers for the index and for each volume list and then checking that both
 * lists agree in length.
 */
#include "native/audio/helper_linux/stream_entry.hpp"

namespace velmora::audio {

namespace {

// A volume list must be a non-empty array of at most kMaxChannels integers from 0 to kMaxVolume:
// [65536, 65536] passes, while [], [-1] and [2147483648] give nothing.
std::optional<std::vector<std::uint32_t>> read_volumes(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty() || value->size() > kMaxChannels) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& v : *value) {
    // A signed JSON integer is accepted only when it is not negative, so the unsigned read below
    // cannot wrap.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > kMaxVolume) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

}  // namespace

OrderedJson StreamEntry::to_json(const StreamEntry& e) { return entry_to_json(e, "index", &StreamEntry::index); }

std::optional<StreamEntry> StreamEntry::from_json(const Json& e) {
  auto read_index = [](const Json* index) -> std::optional<std::uint32_t> {
    // The index must be an unsigned JSON number that fits in 32 bits.
    if (index == nullptr || !index->is_number_unsigned() || index->get<std::uint64_t>() > 0xffffffffULL) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(index->get<std::uint64_t>());
  };
  auto entry = entry_from_json(e, "index", &StreamEntry::index, read_index, read_volumes);
  // An entry whose original and ducked lists differ in channel count is refused.
  if (entry && entry->original.size() != entry->ducked.size()) return std::nullopt;
  return entry;
}

}  // namespace velmora::audio
