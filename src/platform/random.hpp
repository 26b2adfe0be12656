// The operating system's random source (getrandom on Linux, BCryptGenRandom on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace velmora {

// Fills `out` completely or reports the generator's failure.
std::error_code fill_random(std::span<std::uint8_t> out);

// 2n lowercase hexadecimal digits from n random bytes; n = 0 gives "".
std::expected<std::string, std::error_code> random_hex(std::size_t n);

// A uniform value in [0, bound) without modulo bias; bound must be > 0.
std::expected<std::uint64_t, std::error_code> random_below(std::uint64_t bound);

}  // namespace velmora
