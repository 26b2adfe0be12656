#include "native/audio/helper_linux/stream_entry.hpp"

#include "base/json_fields.hpp"

namespace velmora::audio {

namespace {

std::optional<std::vector<std::uint32_t>> read_volumes(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty() || value->size() > kMaxChannels) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& v : *value) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > kMaxVolume) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

}  // namespace

OrderedJson StreamEntry::to_json(const StreamEntry& e) {
  OrderedJson entry;
  entry["index"] = e.index;
  entry["pid"] = pid_to_json(e.pid);
  entry["original"] = e.original;
  entry["ducked"] = e.ducked;
  return entry;
}

std::optional<StreamEntry> StreamEntry::from_json(const Json& e) {
  const Json* index = json_member(e, "index");
  const Json* pid = json_member(e, "pid");
  if (index == nullptr || !index->is_number_unsigned() || index->get<std::uint64_t>() > 0xffffffffULL) {
    return std::nullopt;
  }
  StreamEntry entry;
  entry.index = static_cast<std::uint32_t>(index->get<std::uint64_t>());
  if (!pid_from_json(pid, entry.pid)) return std::nullopt;
  auto original = read_volumes(json_member(e, "original"));
  auto ducked = read_volumes(json_member(e, "ducked"));
  if (!original || !ducked || original->size() != ducked->size()) return std::nullopt;
  entry.original = std::move(*original);
  entry.ducked = std::move(*ducked);
  return entry;
}

}  // namespace velmora::audio
