#include "base/text.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Text, TrimsTheWholeWhiteSpaceSet) {
  // Every White_Space code point, as UTF-8.
  const char32_t ws[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                         0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                         0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : ws) {
    std::string s;
    append_utf8(s, c);
    const std::string text = s + "a b" + s;
    EXPECT_EQ(trim_white_space(text), "a b") << std::hex << static_cast<unsigned>(c);
  }
  // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
  for (char32_t c : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(trim_white_space(s + "x"), s + "x");
  }
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Invalid bytes are kept.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

TEST(Text, Utf8Helpers) {
  EXPECT_TRUE(is_valid_utf8("zażółć"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(truncate_utf8("żółw", 2), "żó");
  EXPECT_EQ(truncate_utf8("ab", 5), "ab");
  EXPECT_EQ(utf8_length("żółw😀"), 5u);
  EXPECT_EQ(ascii_lower("AbŻ"), "abŻ");
}

}  // namespace
}  // namespace velmora
