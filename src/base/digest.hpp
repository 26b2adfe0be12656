// SHA-256 of byte strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
