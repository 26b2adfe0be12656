/*
 * Checks the shared text helpers against tables of literal inputs and exact expected outputs. The
 * helpers covered are White_Space trimming, UTF-8 validation, repair, truncation and length,
 * first-letter capitalization, constant-time comparison, strict and lenient percent decoding,
 * printable single-line rendering, decimal parsing and percent encoding. Each table doubles as the
 * contract callers rely on, so changing a helper's behaviour means changing a row here.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Text, TrimsTheWholeWhiteSpaceSet) {
  // Every White_Space code point, as UTF-8.
  const char32_t ws[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                         0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                         0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Each code point is encoded with append_utf8 and placed on both sides of "a b", so one pass
  // checks leading and trailing trimming while the inner space survives, since only the ends are
  // trimmed.
  for (char32_t c : ws) {
    std::string s;
    append_utf8(s, c);
    const std::string text = s + "a b" + s;
    // On failure the code point is printed in hex, so the failing entry of the table is named.
    EXPECT_EQ(trim_white_space(text), "a b") << std::hex << static_cast<unsigned>(c);
  }
  // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
  for (char32_t c : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    std::string s;
    append_utf8(s, c);
    // These must come back unchanged: trimming goes by the White_Space property, not by every
    // invisible or format character.
    EXPECT_EQ(trim_white_space(s + "x"), s + "x");
  }
  // Input made only of spaces trims to an empty string rather than failing.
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
  // Each invalid sequence becomes one U+FFFD (EF BF BD). The truncated E2 82 on the next line is
  // replaced once, not once per byte.
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // Truncation counts code points, not bytes: "żółw" cut to 2 keeps "żó", four bytes. A limit past
  // the end returns the input whole.
  EXPECT_EQ(truncate_utf8("żółw", 2), "żó");
  EXPECT_EQ(truncate_utf8("ab", 5), "ab");
  // ż, ó and ł take two bytes, w one and the emoji four, yet the length is 5 because code points
  // are counted.
  EXPECT_EQ(utf8_length("żółw😀"), 5u);
  // Only ASCII letters are lowered, so the non-ASCII Ż stays upper-case.
  EXPECT_EQ(ascii_lower("AbŻ"), "abŻ");
}

// A message box's text begins as a sentence does, whatever letter the line
// begins with; only that letter changes.
TEST(Text, CapitalizeFirstUpperCasesOnlyTheFirstLetter) {
  const std::pair<std::string, std::string> cases[] = {
      {"nie znaleziono przeglądarki", "Nie znaleziono przeglądarki"},
      {"ładowanie", "Ładowanie"},
      {"ńa", "Ńa"},
      {"ą", "Ą"},
      {"ćma", "Ćma"},
      {"ęb", "Ęb"},
      {"śnieg", "Śnieg"},
      {"źle", "Źle"},
      {"żółw ż", "Żółw ż"},
      {"ósmy", "Ósmy"},
      {"čas", "Čas"},
      {"Już wielka", "Już wielka"},
      {"port 47931", "Port 47931"},
      {"47931 port", "47931 port"},
      {"ı", "ı"},  // dotless i: its capital is not beside it
      {"÷", "÷"},
      {"", ""},
      {"\xff" "zz", "\xff" "zz"},
  };
  // The input is streamed on failure so the row is named. Only the first code point can change:
  // digits, symbols, letters without an adjacent capital and an invalid leading byte leave the
  // string as given.
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_first(in), out) << in;
}

TEST(ConstantTimeEqual, LengthAndEveryByte) {
  const std::string token(64, 'a');
  struct Case {
    std::string given;
    bool equal;
  };
  // Every mismatch shape appears: shorter, longer, first byte, last byte, case change and empty. A
  // comparison that stopped early or ignored length would fail one of these rows.
  const std::vector<Case> cases = {
      {token, true},
      {token.substr(0, 63), false},
      {token + "a", false},
      {"b" + token.substr(1), false},
      {token.substr(0, 63) + "b", false},
      {std::string(64, 'A'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.given, token), c.equal) << c.given;
  // Two empty strings compare equal.
  EXPECT_TRUE(constant_time_equal("", ""));
}


TEST(PercentDecode, StrictRefusesWhatLenientKeeps) {
  struct Case {
    std::string_view in;
    std::optional<std::string> strict;
    std::string lenient;
  };
  // Strict decoding gives nullopt for a lone "%", a short escape or non-hex digits. Lenient
  // decoding keeps those bytes as written and still decodes valid escapes after them, as "%zz%41"
  // becoming "%zzA" shows.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a%41b", "aAb", "aAb"},
      {"%2f%2F", "//", "//"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%", std::nullopt, "%"},
      {"a%4", std::nullopt, "a%4"},
      {"%zz%41", std::nullopt, "%zzA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.strict) << c.in;
    EXPECT_EQ(percent_decode_lenient(c.in), c.lenient) << c.in;
  }
  // hex_digit_value returns -1 for a non-hex character, so callers test for a negative value.
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('G'), -1);
}

TEST(Text, PrintableLineReplacesEveryControlCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Each C0 control, DEL, the two-byte C1 character and each invalid byte becomes one U+FFFD,
  // while plain and multi-byte text passes through. The NUL row is built with an explicit length
  // of 5 so the string keeps its embedded zero.
  const std::vector<Case> cases = {
      {"Odebrano otwarcie TikTok LIVE.", "Odebrano otwarcie TikTok LIVE."},
      {"a\x1b[31mb", "a" + fffd + "[31mb"},
      {"line\nnext\r\ttab", "line" + fffd + "next" + fffd + fffd + "tab"},
      {"del\x7f", "del" + fffd},
      {"c1\xC2\x9B" "2J", "c1" + fffd + "2J"},
      {"bad\xff", "bad" + fffd},
      {std::string("nul\0x", 5), "nul" + fffd + "x"},
      {"zażółć ✓", "zażółć ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_line(c.in), c.out) << c.in;
}

// The one decimal parser every caller shares: digits only, the whole uint64
// range, and the signed form with one optional sign.
TEST(Text, DecimalParsersTakeDigitsOnlyAndTheWholeRange) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::int64_t> signed_value;
  };
  // The largest uint64 parses unsigned but overflows int64, and one more fails both. A sign is
  // taken only by the signed form, and only once. Leading space, a decimal point and empty input
  // fail both.
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", 18446744073709551615ULL, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"+5", std::nullopt, 5},
      {"-+5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.in), c.unsigned_value) << c.in;
    EXPECT_EQ(parse_signed_decimal(c.in), c.signed_value) << c.in;
  }
}

TEST(Text, PercentEncodingEscapesWhatItIsTold) {
  std::string out = "x=";
  // The predicate picks the bytes to escape: '/' and every byte from 0x80. The space stays, and
  // each UTF-8 byte is escaped on its own in upper-case hex.
  append_percent_encoded(out, "a b/\xC3\xA9", [](unsigned char c) { return c == '/' || c >= 0x80; });
  EXPECT_EQ(out, "x=a b%2F%C3%A9");
  std::string form;
  // With the trailing true a space becomes '+', and '+' itself is escaped to %2B by the predicate,
  // so the two stay distinguishable.
  append_percent_encoded(form, "a b+", [](unsigned char c) { return c == '+'; }, true);
  EXPECT_EQ(form, "a+b%2B");
}

}  // namespace
}  // namespace velmora
