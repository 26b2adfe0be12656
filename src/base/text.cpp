/*
 * Works on UTF-8 bytes without a Unicode library, around decode_utf8, which reads one scalar value
 * and rejects overlong forms, surrogates, values past U+10FFFF and truncated sequences. Trimming,
 * validation, sanitizing, truncation and capitalizing walk the text through that decoder.
 * printable_line runs on sanitize_utf8's output, and append_utf8 writes replacement and recased
 * characters back. The length counters and the ASCII helpers look only at single bytes. The number
 * parsers accept one exact grammar each with nothing around it, and percent_decode_as serves both
 * the strict and the lenient percent decoders.
 */
#include "base/text.hpp"

#include <cstdint>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace velmora {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// For é (bytes C3 A9) the lead gives len 2 and value 3, and the continuation adds its low six
// bits: (3 << 6) | 0x29 = 0xE9.
std::optional<DecodedChar> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return DecodedChar{b0, 1};
  std::size_t len;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (80 to BF) and bytes F8 to FF cannot start a sequence.
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, which is below 0x80. F4 90 80 80 decodes to
  // 0x110000 and is refused as too large.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return DecodedChar{value, len};
}

namespace {

// Decodes the scalar value that ends at text.end(), if the tail is valid UTF-8.
std::optional<DecodedChar> decode_utf8_back(std::string_view text) {
  // Steps back over at most three continuation bytes to the sequence's start, and accepts it only
  // when it decodes to exactly the bytes that remain; for the bytes x, C3, A9 it stops at C3 and
  // returns é with length 2.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    const auto b = static_cast<unsigned char>(text[text.size() - len]);
    if ((b & 0xC0) != 0x80) {
      auto decoded = decode_utf8(text.substr(text.size() - len));
      if (decoded && decoded->length == len) return decoded;
      return std::nullopt;
    }
  }
  // Four continuation bytes in a row, or text made only of them, leave no start to decode from.
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto c = decode_utf8(text);
    if (!c || !is_unicode_white_space(c->value)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    auto c = decode_utf8_back(text);
    if (!c || !is_unicode_white_space(c->value)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  // Decoded texts are mostly ASCII: runs of it are skipped eight bytes at a
  // time, and only the rest goes through the decoder.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // memcpy reads eight bytes without an alignment requirement, and the mask tests the high bit
    // of each; a word with any non-ASCII byte ends the fast loop, and the byte loop below finds
    // that byte.
    for (std::uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;
    // The decoder gets everything left, so a sequence cut off by the end of the text fails.
    auto c = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!c) return false;
    p += c->length;
  }
  return true;
}

// The branch is picked by magnitude: U+FFFD, below 0x10000, becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (auto c = decode_utf8(text)) {
      out.append(text.substr(0, c->length));
      text.remove_prefix(c->length);
      continue;
    }
    // Skip the maximal invalid subpart: the lead byte plus any continuation
    // bytes that could still belong to it.
    std::size_t skip = 1;
    // Only a lead byte of the form 11xxxxxx absorbs the continuation bytes after it, up to four
    // bytes in all: a truncated E2 82 becomes one U+FFFD, while 80 80 becomes two.
    while (skip < text.size() && skip < 4 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(text[0]) & 0xC0) == 0xC0 && !decode_utf8(text.substr(skip))) {
      ++skip;
    }
    append_utf8(out, 0xFFFD);
    text.remove_prefix(skip);
  }
  return out;
}

std::string printable_line(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto c = decode_utf8(rest);  // valid after sanitize_utf8
    const char32_t v = c->value;
    // The C1 controls U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F; "a", tab, "b"
    // comes out as a, U+FFFD, b.
    if (v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F)) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(rest.substr(0, c->length));
    }
    rest.remove_prefix(c->length);
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    auto c = decode_utf8(text.substr(pos));
    // An undecodable byte counts as one scalar, so the loop always moves on; "héllo" with max 2
    // gives "hé", three bytes.
    pos += c ? c->length : 1;
  }
  return text.substr(0, pos);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) {
    // Counts the bytes that are not continuation bytes: "hé" is 68 C3 A9, and two of them are
    // counted.
    if ((b & 0xC0) != 0x80) ++n;
  }
  return n;
}

// U+1F600 is F0 9F 98 80: its lead counts once as a scalar and once more for the four-byte form,
// giving 2.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++n;
    // A four-byte sequence is a scalar above U+FFFF: a surrogate pair.
    if ((b & 0xF8) == 0xF0) ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string capitalize_first(std::string_view text) {
  const auto first = decode_utf8(text);
  if (!first) return std::string(text);
  const char32_t c = first->value;
  char32_t upper = c;
  // Latin-1 lower-case letters sit 0x20 above their capitals, except ÷ (0xF7); ÿ (0xFF) lies
  // outside the range because its capital is not in Latin-1.
  if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
    upper = c - 0x20;
  } else if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    if (c % 2 == 1) upper = c - 1;  // pairs upper, lower: ą, ć, ę, ń... (ı has no pair here)
    if (c == 0x131) upper = c;
  } else if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    if (c % 2 == 0) upper = c - 1;  // pairs the other way round: ł, ń, ź, ż
  }
  // For "łódź", U+0142 is even in the second range, so it becomes U+0141 and "Łódź" is built; a
  // letter with no mapping returns the text unchanged.
  if (upper == c) return std::string(text);
  std::string out;
  append_utf8(out, upper);
  out.append(text.substr(first->length));
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // Accumulate every difference; volatile keeps the loop from ending early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying: after 1844674407370955161, digit 5 gives 2^64 - 1 and
    // passes, while digit 6 is refused because (2^64 - 1 - 6) / 10 is 1844674407370955160.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // A lone "+" leaves empty text, which parse_decimal refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // "-+5" is refused here; "+-5" fails later because "-5" holds a non-digit.
  if (negative && !text.empty() && text.front() == '+') return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto magnitude = parse_decimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The magnitude 2^63 ("-9223372036854775808") does not fit int64 before negation, so it maps
    // straight to the minimum.
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Lower-casing makes "Inf", "INFINITY" and "NaN" match; the sign is applied to infinity only.
  const std::string lower = ascii_lower(text);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar ourselves: from_chars alone would accept forms such as
  // "nan(...)" and would stop quietly at trailing text.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  // "1." and ".5" pass, while "." and empty text do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      // Once exponent reaches 1000000000 it stops growing, so it stays far inside int64 however
      // many digits follow; it is only used below to choose between infinity and zero.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  // The sign was stripped above because from_chars takes no leading "+"; general accepts both
  // fixed and exponent forms.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (result.ptr != text.data() + text.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    // Too large becomes infinite and too small becomes zero, like a correctly
    // rounded parse; find which from the position of the first significant digit.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t k = 0; k < int_digits && !found; ++k) {
      if (text[k] != '0') {
        // magnitude is the power of ten of the first significant digit: "1e400" gives 0 + 400, so
        // infinity, and "0.0001e-400" gives -4 - 400, so zero.
        magnitude = static_cast<std::int64_t>(int_digits - k) - 1;
        found = true;
      }
    }
    for (std::size_t k = 0; k < frac_digits && !found; ++k) {
      if (text[int_digits + 1 + k] != '0') {
        magnitude = -static_cast<std::int64_t>(k) - 1;
        found = true;
      }
    }
    value = (found && magnitude + exponent >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}


bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode_as(std::string_view text, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end fails when strict and otherwise
      // stays "%4".
      const int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes are not read again, so "%2541" gives "%41", not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) { return percent_decode_as(text, false, true); }

// The non-strict path has no nullopt return, so the dereference always finds a value.
std::string percent_decode_lenient(std::string_view text) { return *percent_decode_as(text, false, false); }

}  // namespace velmora
