#include "base/json.hpp"
#include "base/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <random>

namespace velmora {
namespace {

TEST(DumpJson, CompactSortedAndNeverThrowsOnInvalidUtf8) {
  Json v = {{"b", 1}, {"a", "x"}, {"c", Json::array({true, nullptr})}};
  EXPECT_EQ(dump_json(v), R"({"a":"x","b":1,"c":[true,null]})");

  Json bad = {{"t", std::string("ok\xff\xfe end")}};
  std::string out;
  EXPECT_NO_THROW(out = dump_json(bad));
  EXPECT_EQ(out, "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");

  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump_json(ordered), R"({"z":1,"a":2})");
}

TEST(StrictJson, AcceptsOrdinaryDocuments) {
  auto v = parse_json_strict(R"( {"a":[1,-2,3.5,1e2,18446744073709551615],"b":{"c":null}} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE((*v)["a"][0].is_number_integer());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_float());
  EXPECT_TRUE((*v)["a"][3].is_number_float());
  EXPECT_TRUE((*v)["a"][4].is_number_unsigned());
  EXPECT_TRUE((*v)["b"]["c"].is_null());
}

TEST(StrictJson, RejectsWhatTheDefaultParserWouldAccept) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})"},
      {"nested duplicate key", R"({"x":{"k":1,"k":1}})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"invalid utf-8", "\"\xff\""},
      {"lone surrogate", R"("\ud800")"},
      {"trailing garbage", "{} x"},
      {"two values", "1 2"},
      {"empty", ""},
      {"comment", "{} // c"},
      {"trailing comma", "[1,]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_json_strict(c.text)) << c.name;
    EXPECT_FALSE(parse_ordered_json_strict(c.text)) << c.name;
  }
}

TEST(StrictJson, DepthIsBounded) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(parse_json_strict(deep));
  EXPECT_TRUE(parse_json_strict(deep, {.max_depth = 1000}));
}

TEST(StrictJson, TheDepthErrorSaysTheBound) {
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  auto refused = parse_json_strict(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nesting deeper than 512 levels");
  EXPECT_TRUE(parse_json_strict(deep.substr(1, 1024)));
}

// Whatever the reader accepts, the writer writes without recursing: a value
// 300,000 levels deep (a writer that recursed would need tens of megabytes
// of stack) is written back as it was read.
TEST(JsonWriter, WritesAnyDepthWithoutRecursing) {
  const std::size_t depth = 300'000;
  std::string text = R"({"a":)";
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : R"({"k":)";
  text += "null";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  text += "}";
  auto value = parse_json_strict(text, {.max_depth = depth + 1});
  ASSERT_TRUE(value);
  EXPECT_EQ(dump_json(*value), text);
  auto ordered = parse_ordered_json_strict(text, {.max_depth = depth + 1});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_json(*ordered), text);
}

// The default parser's rules with the same bound on nesting.
TEST(BoundedJson, KeepsTheDefaultRulesUnderTheSameBound) {
  const struct {
    std::string text;
    std::optional<Json> value;  // nothing: refused
    std::string error;          // part of the refusal's text
  } cases[] = {
      {R"({"a":1,"a":2})", Json{{"a", 2}}, ""},
      {"\xEF\xBB\xBF[1]", Json::array({1}), ""},
      {std::string(512, '[') + std::string(512, ']'), std::nullopt, ""},
      {std::string(513, '[') + std::string(513, ']'), std::nullopt, "nesting deeper than 512 levels"},
      {R"({"a":[1,{"b":[)" + std::string(600, '[') , std::nullopt, "nesting deeper than 512 levels"},
      {R"({"a":)", std::nullopt, "parse error"},
      {"\"\xff\"", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse_json_bounded(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.value);
    } else if (c.error.empty()) {
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(StrictJson, OrderedReaderKeepsMemberOrder) {
  auto v = parse_ordered_json_strict(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), R"({"z":1,"a":{"y":2,"b":3}})");
}

// Random documents: every JSON type, strings mixing plain runs, escapes,
// control characters, multi-byte UTF-8 and (for the writer) invalid bytes.
class RandomJson {
 public:
  explicit RandomJson(unsigned seed) : rng_(seed) {}

  Json value(int depth = 0) {
    switch (pick(depth < 4 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_());
      case 3: return static_cast<std::uint64_t>(rng_()) << 32 | rng_();
      case 4: {
        const double values[] = {0.5, -0.0, 1e300, 2.2250738585072014e-308, 4.9e-324, 3.141592653589793, -1e-7, 1e21};
        return values[pick(8)];
      }
      case 5:
      case 6: return text();
      case 7: {
        Json a = Json::array();
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int n = pick(5); n > 0; --n) o[text()] = value(depth + 1);
        return o;
      }
    }
  }

  std::string text() {
    static const char* const pieces[] = {"plain", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                         "\xC5\xBC", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5", "\xC2\x85", "A", ""};
    std::string out;
    for (int n = pick(6); n > 0; --n) out += pieces[pick(16)];
    if (pick(3) == 0) out += std::string(static_cast<std::size_t>(pick(300)), 'x');
    return out;
  }
  std::string invalid_text() { return text() + (pick(2) ? "\xFF" : "\xC5") + text(); }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

 private:
  std::mt19937 rng_;
};

std::string reference_dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The same value with the same number types throughout.
bool same_typed(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_typed(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_typed(a[i], b[i])) return false;
    }
    return true;
  }
  return reference_dump(a) == reference_dump(b);
}

std::string joined(const JsonText& text) {
  std::string out;
  for (std::string_view piece : text.pieces()) out += piece;
  return out;
}

TEST(DumpJson, MatchesTheLibrarysCompactDump) {
  RandomJson random(7);
  for (int i = 0; i < 2000; ++i) {
    Json v = random.value();
    if (i % 5 == 0) v = Json{{random.invalid_text(), random.invalid_text()}, {"n", 1}};
    ASSERT_EQ(dump_json(v), reference_dump(v)) << i;
    OrderedJson ordered = OrderedJson::parse(reference_dump(v));
    ASSERT_EQ(dump_json(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) << i;
    std::string appended = "prefix";
    dump_json_to(v, appended);
    ASSERT_EQ(appended, "prefix" + reference_dump(v)) << i;
    const JsonText pieces = dump_json_taking_long_strings(v, 100);
    ASSERT_EQ(joined(pieces), reference_dump(v)) << i;
    ASSERT_EQ(pieces.size(), reference_dump(v).size()) << i;
  }
}

// Only long strings that need no escaping are taken; member names never are.
TEST(DumpJson, TakesOnlyLongPlainStrings) {
  const std::string x(200, 'x'), y(200, 'y'), k(200, 'k');
  const Json v = {{"a", x}, {"b", {y, "q\"" + y, "short"}}, {k, 1}};
  const JsonText pieces = dump_json_taking_long_strings(v, 200);
  ASSERT_EQ(pieces.taken.size(), 2u);
  EXPECT_EQ(pieces.taken[0].second, x);
  EXPECT_EQ(pieces.taken[1].second, y);
  EXPECT_EQ(joined(pieces), dump_json(v));
  EXPECT_EQ(pieces.text.size() + 400, dump_json(v).size());
  EXPECT_TRUE(dump_json_taking_long_strings(v, 201).taken.empty());
}

TEST(StrictJson, ReadsWhatTheLibraryReads) {
  RandomJson random(11);
  for (int i = 0; i < 2000; ++i) {
    const Json v = random.value();
    std::string text = reference_dump(v);
    if (i % 3 == 0) {
      // Damage it: the strict reader must fail where the library fails.
      const std::size_t at = static_cast<std::size_t>(random.pick(static_cast<int>(text.size())));
      const char bytes[] = {'"', '\\', ',', ']', '}', ':', '\x01', '\xFF', '-', 'e', '.', ' ', '0', 'u'};
      text[at] = bytes[random.pick(sizeof bytes)];
    }
    Json reference = Json::parse(text, nullptr, false);
    auto strict = parse_json_strict(text);
    if (reference.is_discarded()) {
      ASSERT_FALSE(strict) << text;
      continue;
    }
    // The library keeps the last of duplicate keys; the strict reader refuses them.
    if (!strict && strict.error().message.starts_with("duplicate key")) continue;
    ASSERT_TRUE(strict) << text << ": " << strict.error().message;
    ASSERT_TRUE(same_typed(*strict, reference)) << text;
  }
}

TEST(StrictJson, NumbersAndEscapes) {
  const struct {
    std::string text;
    std::string dumped;  // empty: refused
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"1e400", ""},
      {"-1e400", ""},
      {"01", ""},
      {"1.", ""},
      {".5", ""},
      {"+1", ""},
      {"1e", ""},
      {"-", ""},
      {R"("\u00e9\ud83c\udfb5\/\b\f\n\r\t\"\\")", "\"\xC3\xA9\xF0\x9F\x8E\xB5/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\udfb5")", ""},
      {R"("\ud83c x")", ""},
      {R"("\ud83c\u0041")", ""},
      {R"("\u12")", ""},
      {R"("\x")", ""},
      {"\"tab\there\"", ""},
      {"\"\xC0\xAF\"", ""},      // overlong
      {"\"\xED\xA0\x80\"", ""},  // encoded surrogate
      {"tru", ""},
      {"nul", ""},
      {"[1 2]", ""},
      {R"({"a" 1})", ""},
      {R"({1:2})", ""},
      {" \t\r\n[ ] ", "[]"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    if (c.dumped.empty()) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message;
      EXPECT_EQ(dump_json(*v), c.dumped) << c.text;
    }
  }
}

TEST(JsonArgs, NeutralValuesForWrongTypes) {
  EXPECT_EQ(json_text_or_empty(Json("x")), "x");
  EXPECT_EQ(json_text_or_empty(Json(1)), "");
  EXPECT_EQ(json_text_or_empty(Json()), "");
  EXPECT_TRUE(json_bool_or_false(Json(true)));
  EXPECT_FALSE(json_bool_or_false(Json(1)));
  EXPECT_FALSE(json_bool_or_false(Json("true")));
}

// The run of bytes a string holds unescaped ends at the first control
// byte, byte from 0x80 up, quote or backslash, wherever it lies (the vector
// and the word-at-a-time steps included).
TEST(JsonPlainRun, EndsAtTheFirstByteThatNeedsEscaping) {
  auto reference = [](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++i;
    }
    return i;
  };
  const char specials[] = {'\0', '\x1f', '"', '\\', '\x80', '\xff', '\n'};
  for (std::size_t size : {0, 7, 8, 31, 32, 33, 63, 64, 65, 100, 131}) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(' ' + (i * 7) % 95);
    for (std::size_t i = 0; i < size; ++i) {
      if (text[i] == '"' || text[i] == '\\') text[i] = 'x';
    }
    ASSERT_EQ(json_plain_run(text), size);
    for (std::size_t at = 0; at < size; ++at) {
      for (char special : specials) {
        std::string changed = text;
        changed[at] = special;
        ASSERT_EQ(json_plain_run(changed), reference(changed)) << size << " " << at;
      }
    }
  }
  EXPECT_EQ(json_plain_run(std::string(100, '\x7f')), 100u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Numbers that peers send as JSON numbers or as decimal text.
TEST(JsonNumbers, IntegersOrDigitStrings) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  };
  const Case cases[] = {
      {Json(0), 0u, 0},
      {Json(42), 42u, 42},
      {Json(-3), std::nullopt, -3},
      {Json(18446744073709551615u), 18446744073709551615u, std::nullopt},
      {Json(9223372036854775807), 9223372036854775807u, 9223372036854775807},
      {Json("17"), 17u, 17},
      {Json("+17"), 17u, 17},
      {Json("-17"), std::nullopt, -17},
      {Json("18446744073709551616"), std::nullopt, std::nullopt},
      {Json(""), std::nullopt, std::nullopt},
      {Json("1 "), std::nullopt, std::nullopt},
      {Json("0x10"), std::nullopt, std::nullopt},
      {Json(1.0), std::nullopt, std::nullopt},
      {Json(true), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(json_unsigned_or_digits(c.value), c.as_unsigned);
    EXPECT_EQ(json_signed_or_digits(c.value), c.as_signed);
  }
}

}  // namespace
}  // namespace velmora
