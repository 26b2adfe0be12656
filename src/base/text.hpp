// Text helpers over UTF-8 without ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends. Bytes that are not valid UTF-8
// are never white space, so invalid input is left as it is at that end.
std::string_view trim_white_space(std::string_view text);

// Decodes one UTF-8 scalar value at the start of `text`; nothing when the
// sequence is invalid (overlong, surrogate, beyond U+10FFFF or truncated).
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view text);
// For one line of a log or terminal: invalid sequences as in sanitize_utf8,
// and every control character (C0, DEL, C1: line breaks, tabs and escapes
// included) replaced by U+FFFD, so the text can neither break the line nor
// drive the terminal.
std::string printable_line(std::string_view text);
// The longest prefix holding at most `max_scalars` Unicode scalar values
// (text assumed valid UTF-8).
std::string_view truncate_utf8(std::string_view text, std::size_t max_scalars);
// Number of scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// Number of UTF-16 code units of valid UTF-8 text (scalars above U+FFFF
// count two), the length a browser's string would have.
std::size_t utf16_length(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Lower-cases A-Z only.
std::string ascii_lower(std::string_view text);
// The text as a sentence begins: its first letter upper-cased when it is a
// lower-case letter of ASCII, Latin-1 or Latin Extended-A (Polish letters
// among them); anything else as it is.
std::string capitalize_first(std::string_view text);
// Equal when lower-casing A-Z makes them equal (header names, schemes).
bool ascii_iequals(std::string_view a, std::string_view b);

// Equal length and equal bytes, for secrets: every byte is compared, so the
// time depends on the length alone, not on where the first difference lies.
bool constant_time_equal(std::string_view given, std::string_view expected);

// Digits only (no sign, no spaces), as HTTP lengths and ranges and version
// parts are written; nothing for anything else or a value past 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Decimal digits with an optional leading "+" or "-" and nothing else; nothing
// when empty or out of the int64 range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// Decimal digits with an optional leading "+" and nothing else; nothing when
// empty or out of range.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Trimmed decimal text as a double: optional sign, digits with an optional
// fraction (not both sides empty), optional exponent; or inf/infinity/nan in
// any case. Independent of the locale. Nothing when the text does not parse.
std::optional<double> parse_decimal_double(std::string_view text);

bool is_hex_digit(char c);
// 0 to 15 for a hexadecimal digit in either case, -1 for any other byte.
int hex_digit_value(char c);

// Appends `text` with each byte that `escape` answers true for written as "%XX"
// (uppercase digits); with `space_as_plus` a space becomes "+" (form encoding).
template <class Escape>
void append_percent_encoded(std::string& out, std::string_view text, Escape escape, bool space_as_plus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ') {
      out += '+';
    } else if (escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// Every "%XX" replaced by its byte, and with `plus_is_space` (form encoding)
// every "+" by a space. A "%" not followed by two hexadecimal digits fails
// when `strict`, and otherwise stays as it is.
std::optional<std::string> percent_decode_as(std::string_view text, bool plus_is_space, bool strict);
// Every "%XX" replaced by its byte; nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);
// The browsers' rule: a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode_lenient(std::string_view text);

}  // namespace velmora
