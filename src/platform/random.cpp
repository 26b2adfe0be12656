#include "platform/random.hpp"

#include <vector>

#include "base/encoding.hpp"

namespace velmora {

// Builds hex strings and bounded integers from fill_random's bytes.
std::expected<std::string, std::error_code> random_hex(std::size_t n) {
  if (n == 0) return std::string();
  std::vector<std::uint8_t> bytes(n);
  if (auto ec = fill_random(bytes)) return std::unexpected(ec);
  return hex_lower(std::span<const std::uint8_t>(bytes));
}

std::expected<std::uint64_t, std::error_code> random_below(std::uint64_t bound) {
  // limit is the largest multiple of bound not above UINT64_MAX, and draws at or above it are
  // taken again. For bound 10, UINT64_MAX % 10 = 5, so the 5 top values are redrawn and each
  // remainder 0..9 keeps an equal share.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t v = 0;
    if (auto ec = fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) {
      return std::unexpected(ec);
    }
    if (v < limit) return v % bound;
  }
}

}  // namespace velmora
