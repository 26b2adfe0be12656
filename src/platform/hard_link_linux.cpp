/*
 * Adds a second name for an existing file with link(2), returning errno as a generic error code.
 */
#include "platform/hard_link.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

std::error_code hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path) {
  if (::link(existing.c_str(), link_path.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace velmora::platform
