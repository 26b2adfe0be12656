// Shared helpers of the overlay engine tests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/config.hpp"

namespace velmora::overlay::testing_support {

// A wheel generator that plays back fixed draws and records the segment counts.
struct ScriptedDraw {
  ScriptedDraw() = default;
  explicit ScriptedDraw(std::vector<std::optional<std::uint64_t>> fixed) : values(std::move(fixed)) {}

  std::vector<std::optional<std::uint64_t>> values;
  std::vector<std::uint64_t> asked;
  std::size_t next = 0;

  WheelDraw draw() {
    return [this](std::uint64_t segments) -> std::optional<std::uint64_t> {
      asked.push_back(segments);
      if (next >= values.size()) return 0;
      return values[next++];
    };
  }
};

inline Json config_with(const char* widgets_json) {
  return normalize_overlay_config(Json{{"widgets", Json::parse(widgets_json)}});
}

}  // namespace velmora::overlay::testing_support
