// The program's modes. Each runs until its application ends and returns the
// process exit code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "main/cli.hpp"

namespace velmora::cli {

// The desktop application, in normal or smoke mode.
int desktop_run(bool smoke);
// The native LIVE smoke test: the number of chat events seen, or an error text.
std::expected<std::uint64_t, std::string> native_live_smoke(const std::string& nick);
// The lab probe application, with or without a preset probe.
int lab_run(std::optional<LabPreset> preset);

}  // namespace velmora::cli
