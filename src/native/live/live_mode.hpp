// How a LIVE session reaches the creator's room: the native push connection
// or a capture window on the LIVE page. The live-tools settings store it as
// text ("standard" or "browser"); the text is read into a LiveMode once, where
// the settings are read, and everything past that point holds the type.
#pragma once

#include <optional>
#include <string_view>

namespace velmora::live {

enum class LiveMode {
  standard,  // the native push connection
  browser,   // a capture window on the creator's LIVE page
};

// The stored texts, exactly and case-sensitively; nothing for any other text
// (setLiveTools refuses those).
constexpr std::optional<LiveMode> parse_live_mode(std::string_view text) {
  if (text == "standard") return LiveMode::standard;
  if (text == "browser") return LiveMode::browser;
  return std::nullopt;
}

// A stored text as the settings file is read: any other text ("Browser"
// too) is the native connection.
constexpr LiveMode live_mode_or_standard(std::string_view text) {
  return parse_live_mode(text).value_or(LiveMode::standard);
}

constexpr std::string_view live_mode_text(LiveMode mode) {
  return mode == LiveMode::browser ? "browser" : "standard";
}

}  // namespace velmora::live
