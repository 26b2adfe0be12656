// Bytes that pass for an image by their signature alone.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::testing {

// A PNG signature padded with `fill` to `size` bytes.
inline std::string png(std::size_t size = 64, char fill = 'p') {
  std::string bytes("\x89PNG\r\n\x1A\n", 8);
  bytes.resize(size, fill);
  return bytes;
}

}  // namespace velmora::testing
