// Reads the size and pixel format from a PNG's header chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::testing {

struct PngInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;  // 6: RGBA
};

inline std::optional<PngInfo> png_info(const std::string& png) {
  // Needs the 8-byte signature, the 4-byte chunk length and type, 13 IHDR data bytes and a 4-byte
  // CRC: 8+4+4+13+4 = 33. The CRC is not checked.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // Each byte goes through uint8_t first, so a char above 127 is not sign-extended into the high
  // bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Width and height follow the IHDR type at offsets 16 and 20; bit depth and colour type are the
  // next two bytes.
  return PngInfo{be32(16), be32(20), std::uint8_t(png[24]), std::uint8_t(png[25])};
}

}  // namespace velmora::testing
