// Create-only placement of a file under a second name (CreateHardLinkW on
// Windows, link(2) here).
#pragma once

#include <filesystem>
#include <system_error>

namespace velmora::platform {

// Makes `link_path` a second name of `existing`. Never replaces anything: an
// existing `link_path` fails with std::errc::file_exists.
std::error_code hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path);

}  // namespace velmora::platform
