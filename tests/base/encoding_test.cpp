/*
 * Tests hex and base64 encoding. Fixed vectors check exact output, and a list of malformed inputs
 * must all be refused. A bit-by-bit reference encoder and decoder built on a 32-bit accumulator
 * then sets the expected results for random data of many lengths and for every byte value written
 * at chosen positions of an encoded text.
 */
#include "base/encoding.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Encoding, HexLower) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Encoding, Base64RoundTripsAndPads) {
  // Two bytes give three characters and one pad.
  EXPECT_EQ(base64_encode(std::string_view("\x89\x50", 2)), "iVA=");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every byte value 0..255 survives an encode and decode round trip.
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Encoding, Base64DecodeIsStrict) {
  EXPECT_EQ(base64_decode("Zm9v"), "foo");
  EXPECT_EQ(base64_decode("Zg=="), "f");
  EXPECT_EQ(base64_decode(""), "");
  const char* bad[] = {
      "Zg",     // padding missing
      "Zg=",    // short
      "Zh==",   // non-canonical: unused bits set
      "Zm9=",   // non-canonical
      "Zm 9v",  // space
      "Zm-v",   // url alphabet
      "=Zm9",   // padding first
      "Zg==Zg==",  // padding in the middle
      "Z===",
  };
  // A refused input yields an empty optional.
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}

// Bit by bit, as RFC 4648 describes it: what the table and vector paths
// must agree with on every length and every byte.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte adds 8 bits, and a character is emitted whenever 6 or more are pending; older bits
// shift off the top of the word unused. Worked example for "f" (0x66): 0x66 >> 2 = 25 gives 'Z',
// leaving 2 bits; then (0x66 << 4) & 63 = 32 gives 'g'; padding makes "Zg==".
std::string reference_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> reference_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const auto at = kAlphabet.find(text[i]);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits must be zero. In "Zh==", 'h' is 33, whose low 4 bits are 0001, so it is refused;
  // 'g' (32) passes.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // unused bits set
  return out;
}

TEST(Encoding, Base64AgreesWithTheBitByBitReadingAtEveryLength) {
  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 random(29);
  // The sizes cover each remainder mod 3 and lengths on either side of several multiples.
  for (std::size_t size : {0, 1, 2, 3, 20, 21, 23, 24, 27, 28, 29, 47, 48, 59, 60, 61, 62, 63, 64, 65, 95, 96, 97, 200,
                           1000, 4099, 100'003}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xFF);
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text, reference_encode(bytes));
    ASSERT_EQ(base64_decode(text), bytes);
  }
}

TEST(Encoding, Base64RefusesEveryByteOutsideTheAlphabetAnywhere) {
  // 128 characters: the first blocks go through the vector path where there is one.
  std::string bytes(96, '\0');
  // i * 37 + 11, truncated to a char, spreads the bytes across the range.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  // 96 bytes encode to 128 characters with no padding.
  const std::string text = base64_encode(bytes);
  for (std::size_t at : {0, 5, 15, 16, 17, 31, 32, 47, 63, 64, 100, 127}) {
    for (int b = 0; b < 256; ++b) {
      std::string changed = text;
      changed[at] = static_cast<char>(b);
      const auto got = base64_decode(changed);
      const auto want = reference_decode(changed);
      // The reference decoder sets the expected result, so an accepted byte must decode the same
      // way and a rejected one must be refused.
      ASSERT_EQ(got, want) << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace velmora
