#include "base/encoding.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELMORA_BASE64_AVX2 1
#endif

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

#if VELMORA_BASE64_AVX2
// Sounds and avatars run megabytes through base64; with AVX2 (checked at
// run time) 24 bytes become 32 characters per step and back. The vector
// steps stop short of the end; the table loops below finish every input.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Encodes whole 24-byte groups while 28 bytes can be read; answers how many
// input bytes were done (a multiple of 3).
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out) {
  // Each 32-bit lane gets the bytes b1 b0 b2 b1 of one group of three.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its character, by range: A-Z, a-z, 0-9, "+", "/".
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= size; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(t1, t3);  // one 6-bit value per byte, in output order
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

// Decodes 32-character blocks while `size` leaves at least 48 characters
// after the block (so the 32-byte store stays inside the output). Answers
// how many characters were done (a multiple of 32), or nothing when a
// block holds a byte outside the alphabet ("=" included).
__attribute__((target("avx2"))) std::optional<std::size_t> decode_avx2(const char* text, std::size_t size,
                                                                      char* out) {
  // A byte is in the alphabet when its classes by low and by high nibble
  // share no bit.
  const __m256i by_low = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i by_high = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10,  //
                                           0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10);
  // Offsets from a character to its 6-bit value, by high nibble ("/" apart).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 32 + 48 <= size; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high))) {
      return std::nullopt;
    }
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(slash, high)));
    // Four 6-bit values to three bytes, then the bytes packed together.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, gather), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}
#endif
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
  // The size asked for is returned, not the one handed in: libstdc++ 12
  // hands in the capacity, which may be larger.
  const std::size_t encoded = (in.size() + 2) / 3 * 4;
  out.resize_and_overwrite(encoded, [&in, encoded](char* p, std::size_t) {
    std::size_t i = 0;
#if VELMORA_BASE64_AVX2
    if (have_avx2()) {
      i = encode_avx2(in.data(), in.size(), p);
      p += i / 3 * 4;
    }
#endif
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
    return encoded;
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
  std::size_t i = 0;
#if VELMORA_BASE64_AVX2
  if (have_avx2()) {
    const auto done = decode_avx2(text.data(), text.size(), p);
    if (!done) return false;
    i = *done;
    p += i / 4 * 3;
  }
#endif
  for (; i < last; i += 4, p += 3) {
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
  out.resize_and_overwrite(*size, [&](char* p, std::size_t) {
    ok = base64_decode_into(text, p);
    return *size;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace velmora
