// What the program and its ducking helper agree on: the helper's modes, its
// switches and the two command lines of the Serve protocol.
#pragma once

#include <string_view>

namespace velmora::audio {

enum class HelperMode { serve, watch };

inline constexpr std::string_view kModeServe = "Serve";
inline constexpr std::string_view kModeWatch = "Watch";

inline constexpr std::string_view kSwitchMode = "-Mode";
inline constexpr std::string_view kSwitchStatePath = "-StatePath";
inline constexpr std::string_view kSwitchOwnerPid = "-OwnerPid";
inline constexpr std::string_view kSwitchOwnerToken = "-OwnerToken";
inline constexpr std::string_view kSwitchWebviewPid = "-WebviewPid";
inline constexpr std::string_view kSwitchOwnerStartTicks = "-OwnerStartTicks";

// Serve mode reads one command per line and answers each with one JSON line.
inline constexpr std::string_view kCommandDuck = "Duck";
inline constexpr std::string_view kCommandRestore = "Restore";

}  // namespace velmora::audio
