#include "platform/random.hpp"

#include <vector>

namespace velmora {

std::expected<std::string, std::error_code> random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (n == 0) return std::string();
  std::vector<std::uint8_t> bytes(n);
  if (auto ec = fill_random(bytes)) return std::unexpected(ec);
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::expected<std::uint64_t, std::error_code> random_below(std::uint64_t bound) {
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
