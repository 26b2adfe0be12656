// The helper's command line: the switches after the program's own path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "native/audio/helper_protocol.hpp"

namespace velmora::audio {

struct HelperArgs {
  HelperMode mode = HelperMode::serve;
  std::filesystem::path state_path;
  std::int64_t owner_pid = 0;  // a process id of the system, 1 to 2^32-1
  std::string owner_token;
  std::uint32_t webview_pid = 0;
  std::optional<std::string> owner_start_ticks;  // Watch only; may be empty
};

// Each switch once, each with its value; Watch needs -OwnerStartTicks.
std::expected<HelperArgs, std::string> parse_helper_args(std::span<const std::string> args);

}  // namespace velmora::audio
