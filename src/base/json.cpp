/*
 * Writes and reads JSON for the rest of the program. The writer walks a value with its own stack
 * of open containers. It copies strings that need no escaping straight into the output and hands
 * every other scalar to nlohmann's serializer. The strict reader builds a root value by keeping
 * pointers to the open containers and a pending member name, and it records only the first error
 * with its byte offset. The bounded parser instead wraps nlohmann's document builder in a count of
 * open containers.
 */
#include "base/json.hpp"
#include "base/json_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {

namespace {

#if defined(__x86_64__)
// The same 32 bytes at a time with AVX2 (checked at run time): base64
// sounds and stored documents run megabytes through here.
__attribute__((target("avx2"))) std::size_t plain_run_avx2(std::string_view text) {
  const __m256i below_space = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  std::size_t i = 0;
  // Only whole 32-byte blocks are scanned. The result is either the position of the first special
  // byte or the offset where fewer than 32 bytes remain, which the caller finishes with the
  // narrower loops.
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    // Signed: bytes from 0x80 up are negative, so below 0x20 too.
    const __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(below_space, v),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
    // Bit k of mask is set when byte k of the block is special, so the lowest set bit is the first
    // such byte; e.g. mask 0b1000 at i 64 returns 67.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// How many leading bytes are printable ASCII other than '"' and '\\': the
// bytes a JSON string holds as they are. Eight bytes at a time.
std::size_t plain_run(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // This is nonzero when some byte of v is zero. XORing a word with a byte repeated eight times
  // turns the bytes equal to that byte into zeros, which is how quotes and backslashes are found
  // below.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
#if defined(__x86_64__)
  // The vector path is used only for 64 bytes or more. A result with at least 32 bytes after it
  // can only come from a special byte; otherwise the word and byte loops continue from i.
  if (text.size() >= 64 && have_avx2()) {
    i = plain_run_avx2(text);
    if (i + 32 <= text.size()) return i;  // stopped at a special byte
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Flags bytes with the high bit set, bytes below 0x20, quotes and backslashes. A hit only ends
    // the word loop, and the byte loop below then finds the exact byte, so this test only needs
    // never to miss one.
    const std::uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) |
                                  has_zero(w ^ (kOnes * '\\'));
    if (special != 0) break;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
  }
  return i;
}

// Compact output identical to nlohmann's dump with the replace handler, but
// strings that need no escaping (the common case, and the large one: base64
// sounds, stored documents) are copied whole instead of byte by byte.
template <class J>
class CompactWriter {
  static constexpr std::size_t kLargeString = 4096;

 public:
  explicit CompactWriter(std::string& out)
      : out_(out), scalars_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', J::error_handler_t::replace) {}
  // Long plain strings go to `taken` (moved out of the written value, which
  // must then be the caller's own) instead of into the text.
  CompactWriter(std::string& out, std::vector<std::pair<std::size_t, std::string>>& taken, std::size_t at_least)
      : CompactWriter(out) {
    // With taken_ set, write_scalar moves plain strings of at least take_at_least_ bytes out of
    // the value instead of appending them.
    taken_ = &taken;
    take_at_least_ = at_least;
  }

  // Iterative (an explicit stack of open containers): a value of any depth
  // costs no native stack.
  void write(const J& root) {
    struct Open {
      const J* container;
      typename J::const_iterator next;
      bool first;
    };
    std::vector<Open> open;
    const J* value = &root;
    // Each turn writes one value: a scalar in full, or a container's opening bracket. The inner
    // loop then closes finished containers and picks the next child, and the walk ends when it
    // leaves value null. E.g. [1,[]] writes '[', '1', ',', '[', ']', ']'.
    while (value != nullptr) {
      if (value->is_object() || value->is_array()) {
        out_ += value->is_object() ? '{' : '[';
        open.push_back(Open{value, value->cbegin(), true});
      } else {
        write_scalar(*value);
      }
      value = nullptr;
      while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
          out_ += top.container->is_object() ? '}' : ']';
          open.pop_back();
          continue;
        }
        if (!top.first) out_ += ',';
        top.first = false;
        if (top.container->is_object()) {
          write_key(top.next.key());
          out_ += ':';
        }
        value = &*top.next;
        ++top.next;
        break;
      }
    }
  }

 private:
  void write_scalar(const J& value) {
    if (!value.is_string()) {
      scalars_.dump(value, false, false, 0);
      return;
    }
    const std::string& text = value.template get_ref<const std::string&>();
    // For a taken string only its two quotes are written; the recorded offset lies between them,
    // and JsonText::pieces later puts the text back there.
    if (taken_ != nullptr && text.size() >= take_at_least_ && is_plain(text)) {
      out_ += '"';
      taken_->emplace_back(out_.size(), std::move(const_cast<std::string&>(text)));
      out_ += '"';
    } else if (is_plain(text)) {
      append_quoted(text);
    } else {
      // Strings with escapes or non-ASCII bytes go to nlohmann's serializer, whose replace handler
      // substitutes invalid UTF-8.
      scalars_.dump(value, false, false, 0);
    }
  }

  // Printable ASCII other than the quote and the backslash is written as it is.
  static bool is_plain(std::string_view text) { return plain_run(text) == text.size(); }
  void append_quoted(std::string_view text) {
    // Room for what usually follows a large string too: without it the next
    // comma or brace would move megabytes to a doubled buffer.
    if (text.size() > kLargeString) out_.reserve(out_.size() + text.size() + kLargeString);
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  void write_key(const std::string& key) {
    if (is_plain(key)) {
      append_quoted(key);
    } else {
      // A key that needs escaping is wrapped in a temporary string value, so it is escaped the
      // same way as string values.
      scalars_.dump(J(key), false, false, 0);
    }
  }

  std::string& out_;
  nlohmann::detail::serializer<J> scalars_;
  std::vector<std::pair<std::size_t, std::string>>* taken_ = nullptr;
  std::size_t take_at_least_ = 0;
};

template <class J>
std::string dump_compact(const J& value) {
  std::string out;
  CompactWriter<J>(out).write(value);
  return out;
}

}  // namespace

std::size_t json_plain_run(std::string_view text) { return plain_run(text); }

std::string dump_json(const Json& value) { return dump_compact(value); }

std::string dump_json(const OrderedJson& value) { return dump_compact(value); }

void dump_json_to(const Json& value, std::string& out) { CompactWriter<Json>(out).write(value); }

void append_json_string(std::string_view text, std::string& out) {
  // Plain text is quoted as it stands; any other text takes dump_json_to's path, so both give the
  // same bytes as dump_json.
  if (plain_run(text) == text.size()) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  dump_json_to(Json(std::string(text)), out);
}

JsonText dump_json_taking_long_strings(Json value, std::size_t at_least) {
  JsonText out;
  // The bound is raised to at least 1 so that an empty string is never taken. The strings are
  // moved out of this function's own copy, value.
  CompactWriter<Json>(out.text, out.taken, std::max<std::size_t>(at_least, 1)).write(value);
  return out;
}

std::size_t JsonText::size() const {
  // The length of the whole text once the taken strings are put back.
  std::size_t n = text.size();
  for (const auto& [at, part] : taken) n += part.size();
  return n;
}

// Alternates slices of text with the taken strings, cut at each offset. E.g. {"a":"XYZ"} taken at
// 3 gives text {"a":""} with offset 6, so the pieces are {"a":", XYZ and "}.
std::vector<std::string_view> JsonText::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(2 * taken.size() + 1);
  const std::string_view all = text;
  std::size_t from = 0;
  for (const auto& [at, part] : taken) {
    out.push_back(all.substr(from, at - from));
    out.push_back(part);
    from = at;
  }
  out.push_back(all.substr(from));
  return out;
}

namespace {

std::string depth_error(std::size_t max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

// The strict reader. Iterative (an explicit stack of open containers), so
// nesting costs no native stack; strings are scanned in runs rather than
// byte by byte. Numbers follow nlohmann's typing: an integer token is
// unsigned when non-negative and in range, signed when negative and in
// range, else a float; a float that overflows is an error.
template <class J>
class StrictReader {
 public:
  StrictReader(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  std::expected<J, JsonError> read() {
    // A UTF-8 byte-order mark is refused at offset 0 before anything is parsed.
    if (t_.size() >= 3 && static_cast<unsigned char>(t_[0]) == 0xEF && static_cast<unsigned char>(t_[1]) == 0xBB &&
        static_cast<unsigned char>(t_[2]) == 0xBF) {
      return std::unexpected(JsonError{"byte-order mark is not allowed", 0});
    }
    if (!read_document()) return std::unexpected(JsonError{std::move(error_), error_at_});
    return std::move(root_);
  }

 private:
  bool read_document() {
    // Each turn reads one value into the slot that place picks. A non-empty container is pushed
    // and the loop goes on to its first element; scalars and empty containers fall through to the
    // closing loop.
    for (;;) {
      // A value goes into the slot that the open container (or the root) offers.
      skip_space();
      if (i_ >= t_.size()) return fail("unexpected end of input, a value was expected");
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        // stack_ holds only open containers, so a max_depth of 512 admits 512 nested brackets and
        // refuses the 513th; a max_depth of 0 refuses any container.
        if (stack_.size() >= max_depth_) return fail(depth_error(max_depth_));
        J* container = place(c == '{' ? J::object() : J::array());
        ++i_;
        stack_.push_back(container);
        skip_space();
        // An empty container is closed at once and treated like a scalar. Otherwise an object
        // needs its first key before its first value.
        if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
        } else {
          if (c == '{' && !read_key()) return false;
          continue;
        }
      } else if (c == '"') {
        std::string text;
        if (!read_string(text)) return false;
        place(J(std::move(text)));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!read_number()) return false;
      } else if (!read_literal()) {
        return false;
      }
      // After a value: close containers, or move on to the next element.
      for (;;) {
        if (stack_.empty()) {
          skip_space();
          // Once the root is complete only white space may follow; e.g. "truex" and "01" fail
          // here, after true or 0 has been read.
          if (i_ != t_.size()) return fail("unexpected content after the value");
          return true;
        }
        skip_space();
        if (i_ >= t_.size()) return fail("unexpected end of input");
        J* top = stack_.back();
        const char next = t_[i_];
        if (next == ',') {
          ++i_;
          // After a comma in an object, the next member's name is read before the loop goes back
          // for its value.
          if (top->is_object() && !read_key()) return false;
          break;
        }
        if (next == (top->is_object() ? '}' : ']')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        return fail(top->is_object() ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  // Returns where the value now lives; read_document pushes that address for containers. The
  // address stays valid because a parent gets no further element until the child is popped. Object
  // members use key_, so read_key must run before each member value.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    auto [it, inserted] = top->emplace(std::move(key_), std::move(value));
    (void)inserted;
    return &it.value();
  }

  // A member name and its colon; duplicates are refused.
  bool read_key() {
    skip_space();
    if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name");
    std::string key;
    if (!read_string(key)) return false;
    // The check runs against the object the key belongs to, the top of stack_, before key_ is set.
    if (stack_.back()->contains(key)) return fail("duplicate key \"" + key + "\"");
    skip_space();
    if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':'");
    ++i_;
    key_ = std::move(key);
    return true;
  }

  bool read_string(std::string& out) {
    ++i_;  // the opening quote
    // run marks where the content not yet copied starts. Plain bytes and valid UTF-8 sequences
    // stay in the run and are copied in one append at an escape or at the closing quote.
    std::size_t run = i_;
    for (;;) {
      i_ += plain_run(t_.substr(i_));
      if (i_ >= t_.size()) return fail("unterminated string");
      const auto b = static_cast<unsigned char>(t_[i_]);
      if (b == '"') {
        out.append(t_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (b < 0x20) return fail("control character in a string");
      if (b >= 0x80) {
        // decode_utf8 validates one sequence and gives its length; the bytes themselves are kept
        // unchanged in the run.
        auto decoded = decode_utf8(t_.substr(i_));
        if (!decoded) return fail("invalid UTF-8 in a string");
        i_ += decoded->length;
        continue;
      }
      out.append(t_.substr(run, i_ - run));
      if (!read_escape(out)) return false;
      run = i_;
    }
  }

  bool read_escape(std::string& out) {
    if (i_ + 1 >= t_.size()) return fail("unterminated string");
    const char c = t_[i_ + 1];
    i_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail("invalid escape in a string");
    }
    auto unit = read_hex4();
    if (!unit) return false;
    char32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone low surrogate in a string");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return fail("lone high surrogate in a string");
      i_ += 2;
      auto low = read_hex4();
      if (!low) return false;
      if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone high surrogate in a string");
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  std::optional<char32_t> read_hex4() {
    if (t_.size() - i_ < 4) {
      fail("incomplete \\u escape");
      return std::nullopt;
    }
    char32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit_value(t_[i_++]);
      if (digit < 0) {
        fail("invalid \\u escape");
        return std::nullopt;
      }
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  bool read_number() {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    // The grammar is checked before conversion: an optional minus, then either a lone 0 or digits,
    // then an optional fraction and an optional exponent, each needing a digit. Digits after a
    // leading 0 are left to the closing loop, which rejects them.
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digits()) return fail("invalid number");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return fail("invalid number");
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + i_;
    // Negative integers are tried as signed and the others as unsigned, so -0 becomes a signed 0.
    // Values out of range, e.g. 18446744073709551616, fall through to double.
    if (!is_float) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          place(J(v));
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          place(J(v));
          return true;
        }
      }
    }
    double v = 0;
    const auto parsed = std::from_chars(first, last, v);
    // from_chars reports out of range for both tiny and huge values, and strtod tells them apart:
    // 1e-400 is kept as a value at or near zero, while 1e400 becomes infinity and is refused.
    if (parsed.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is refused.
      const double approximate = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(approximate)) return fail("number overflow");
      v = approximate;
    } else if (parsed.ec != std::errc() || parsed.ptr != last) {
      return fail("invalid number");
    }
    place(J(v));
    return true;
  }

  bool read_literal() {
    const std::string_view rest = t_.substr(i_);
    if (rest.starts_with("true")) {
      place(J(true));
      i_ += 4;
    } else if (rest.starts_with("false")) {
      place(J(false));
      i_ += 5;
    } else if (rest.starts_with("null")) {
      place(J(nullptr));
      i_ += 4;
    } else {
      return fail("unexpected character, a value was expected");
    }
    return true;
  }

  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool fail(std::string message) {
    // Only the first failure is kept, with i_ as it was then; failures reported later on the way
    // out change nothing.
    if (error_.empty()) {
      error_ = std::move(message);
      error_at_ = i_;
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  J root_;
  std::vector<J*> stack_;
  std::string key_;
  std::string error_;
  std::size_t error_at_ = 0;
};

}  // namespace

std::expected<Json, JsonError> parse_json_strict(std::string_view text, StrictJsonOptions options) {
  return StrictReader<Json>(text, options.max_depth).read();
}

std::expected<OrderedJson, JsonError> parse_ordered_json_strict(std::string_view text,
                                                                StrictJsonOptions options) {
  return StrictReader<OrderedJson>(text, options.max_depth).read();
}

namespace {

// nlohmann's own document builder behind a count of open containers: the
// parse stops at the first one past the bound.
class BoundedDomBuilder {
 public:
  // dom_ builds into the caller's root; false stops it from throwing, so its errors come back as a
  // false return.
  BoundedDomBuilder(Json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Once the count passes max_depth, the opening is refused before nlohmann sees it, which ends
  // the parse.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    if (error_.message.empty()) error_ = JsonError{ex.what(), position};
    return dom_.parse_error(position, token, ex);
  }

  JsonError error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= max_depth_) return true;
    // The depth error carries offset 0, since open is given no position.
    if (error_.message.empty()) error_ = JsonError{depth_error(max_depth_), 0};
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  JsonError error_;
};

}  // namespace

std::expected<Json, JsonError> parse_json_bounded(std::string_view text, StrictJsonOptions options) {
  Json root;
  BoundedDomBuilder builder(root, options.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{e.what(), 0});
  }
  if (!ok) {
    JsonError error = builder.error();
    if (error.message.empty()) error.message = "invalid JSON";
    return std::unexpected(std::move(error));
  }
  return root;
}

std::string json_text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool json_bool_or_false(const Json& value) { return value.is_boolean() && value.get<bool>(); }

std::optional<std::uint64_t> json_unsigned_or_digits(const Json& value) {
  // A JSON integer is tried first, then a string read as decimal: 42 and "42" both give 42, while
  // -1, 4.5 or true give nothing.
  if (auto number = json_non_negative_integer(&value)) return number;
  if (const std::string* text = json_string(&value)) return parse_unsigned_decimal(*text);
  return std::nullopt;
}

std::optional<std::int64_t> json_signed_or_digits(const Json& value) {
  if (auto number = json_signed_integer(&value)) return number;
  if (const std::string* text = json_string(&value)) return parse_signed_decimal(*text);
  return std::nullopt;
}

namespace {

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

}  // namespace

const Json& json_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_json();
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(key);  // the object's comparator is transparent
  return it == members.end() ? null_json() : it->second;
}

const Json& json_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* cur = &value;
  // Each step goes through json_field, so a missing member or a non-object step makes the rest of
  // the path null; e.g. json_path(v, {"a","b"}) is null when v.a is a string.
  for (std::string_view step : path) cur = &json_field(*cur, step);
  return *cur;
}

}  // namespace velmora
