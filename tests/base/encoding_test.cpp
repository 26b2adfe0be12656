#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Encoding, HexLower) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Encoding, Base64RoundTripsAndPads) {
  EXPECT_EQ(base64_encode(std::string_view("\x89\x50", 2)), "iVA=");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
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
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}

}  // namespace
}  // namespace velmora
