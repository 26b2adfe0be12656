#include "base/encoding.hpp"

#include <array>
#include <cstring>

namespace velmora {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

// Two output characters per 12 bits of input.
constexpr std::array<std::array<char, 2>, 4096> make_b64_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kB64[i >> 6], kB64[i & 63]};
  return t;
}
constexpr auto kB64Pairs = make_b64_pairs();
}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  // Written in place, two characters per table lookup: sounds and avatars
  // run megabytes through here.
  std::string out;
  out.resize_and_overwrite((in.size() + 2) / 3 * 4, [&in](char* p, std::size_t size) {
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3, p += 4) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(p, kB64Pairs[v >> 12].data(), 2);
      std::memcpy(p + 2, kB64Pairs[v & 0xFFF].data(), 2);
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
      p[0] = kB64[(v >> 18) & 63];
      p[1] = kB64[(v >> 12) & 63];
      p[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
      p[3] = '=';
    }
    return size;
  });
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

bool base64_decode_into(std::string_view text, char* p) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  auto digit = [&](std::size_t at) { return kB64Table[static_cast<unsigned char>(text[at])]; };
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4, p += 3) {
    const int a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
    // "=" and every byte outside the alphabet read as -1.
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    p[0] = static_cast<char>((v >> 16) & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>(v & 0xFF);
  }
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k >= 4 - pad) {
      v <<= 6;
      continue;
    }
    const auto d = digit(last + k);
    if (d < 0) return false;
    v = (v << 6) | static_cast<std::uint32_t>(d);
  }
  // Non-canonical: bits that padding discards must be zero.
  if (pad == 1 && (v & 0xFF) != 0) return false;
  if (pad == 2 && (v & 0xFFFF) != 0) return false;
  p[0] = static_cast<char>((v >> 16) & 0xFF);
  if (pad < 2) p[1] = static_cast<char>((v >> 8) & 0xFF);
  if (pad < 1) p[2] = static_cast<char>(v & 0xFF);
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  bool ok = true;
  std::string out;
  // Written in place: no zero fill of megabytes about to be overwritten.
  out.resize_and_overwrite(*size, [&](char* p, std::size_t n) {
    ok = base64_decode_into(text, p);
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace velmora
