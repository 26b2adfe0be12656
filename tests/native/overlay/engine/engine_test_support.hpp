// Shared helpers of the overlay engine tests.
#pragma once

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>
#include <string>
#include <string_view>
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

// A test-name-safe rendering of a case's input: ASCII letters and digits
// kept, everything else shown as '_'.
// The engine tests' fixed clock.
inline constexpr std::uint64_t kNow = 1700000000000;

inline std::string case_label(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 48)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  return out;
}

inline std::string case_text(const char* text) { return text; }

// Names table cases "c<index>_<input>"; each case type has a `case_text` overload.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return "c" + std::to_string(info.index) + "_" + case_label(case_text(info.param));
  }
};

inline Json config_with(const char* widgets_json) {
  return normalize_overlay_config(Json{{"widgets", Json::parse(widgets_json)}});
}

}  // namespace velmora::overlay::testing_support
