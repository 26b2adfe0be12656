/*
 * Pins down the rules that turn arbitrary JSON into a complete overlay configuration. The
 * low-level helpers come first: clamp_number with its strict decimal grammar, rounding and
 * saturation; parse_decimal_double; and the gift id, sound reference, colour and text rules.
 * normalize_overlay_config is then checked as a whole. The checks cover defaults for every key,
 * byte-ordered keys, inheritance of top-level goal fields by the goal widget, per-field repairs
 * addressed by JSON pointer, and list caps. Unknown keys are removed, so normalizing twice changes
 * nothing.
 */
#include "native/overlay/engine/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "native/overlay/engine/engine_test_support.hpp"

namespace velmora::overlay {
namespace {

// Inputs are written as JSON text, so strings, numbers and other types can share one case table.
Json parse(const char* text) { return Json::parse(text); }

// One clamp_number case: the value's JSON text, the fallback, the inclusive range, and the
// expected result.
struct NumberCase {
  const char* input;  // JSON text of the value
  std::int64_t fallback, min, max, expected;
};
// Text form of a number case, which is its JSON input.
std::string case_text(const NumberCase& c) { return c.input; }


class ClampNumberTest : public ::testing::TestWithParam<NumberCase> {};

// clamp_number accepts a JSON number, or a string holding a decimal after trimming. It rounds
// halves away from zero, then clamps into [min, max]. Anything else gives the fallback.
TEST_P(ClampNumberTest, AppliesTheNumberRule) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(clamp_number(parse(c.input), c.fallback, c.min, c.max), c.expected) << c.input;
}

// Full int64 bounds, so the saturation cases are not hidden by a narrower clamp.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Trimming covers Unicode spaces such as U+00A0 and U+3000. Units, booleans, containers, empty or
// blank strings and non-finite text give the fallback. Out-of-range finite values clamp instead:
// 13.5 rounds to 14, and 0 becomes the minimum 1 rather than the fallback. "2E-1" is 0.2 and
// rounds to 0 rather than the fallback 9. "1e-400" underflows to 0, while "1e400" overflows to
// infinity and falls back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClampNumberTest,
    ::testing::Values(
        // fontSize 14..48, default 24
        NumberCase{"30", 24, 14, 48, 30}, NumberCase{R"("30")", 24, 14, 48, 30},
        NumberCase{R"("  30  ")", 24, 14, 48, 30}, NumberCase{R"("\u00a030\u3000")", 24, 14, 48, 30},
        NumberCase{R"("30px")", 24, 14, 48, 24}, NumberCase{"true", 24, 14, 48, 24},
        NumberCase{R"("inf")", 24, 14, 48, 24}, NumberCase{R"("-Infinity")", 24, 14, 48, 24},
        NumberCase{R"("NaN")", 24, 14, 48, 24}, NumberCase{"13.5", 24, 14, 48, 14},
        NumberCase{"48.5", 24, 14, 48, 48}, NumberCase{R"("1e1")", 24, 14, 48, 14},
        NumberCase{"null", 24, 14, 48, 24}, NumberCase{"[30]", 24, 14, 48, 24}, NumberCase{R"({"a":30})", 24, 14, 48, 24},
        NumberCase{R"("")", 24, 14, 48, 24}, NumberCase{R"(" ")", 24, 14, 48, 24},
        // threshold 1..10,000,000, default 1
        NumberCase{"0", 1, 1, 10000000, 1}, NumberCase{"-3", 1, 1, 10000000, 1},
        NumberCase{"-2.5", 1, 1, 10000000, 1}, NumberCase{"2.5", 1, 1, 10000000, 3},
        NumberCase{"1e12", 1, 1, 10000000, 10000000},
        // goalDelta -100,000..100,000, default 0
        NumberCase{R"("-250000")", 0, -100000, 100000, -100000}, NumberCase{"-0.5", 0, -100000, 100000, -1},
        NumberCase{"0.5", 0, -100000, 100000, 1}, NumberCase{R"("abc")", 0, -100000, 100000, 0},
        // decimal grammar
        NumberCase{R"("+7")", 0, -100, 100, 7}, NumberCase{R"("7.")", 0, -100, 100, 7},
        NumberCase{R"(".5")", 0, -100, 100, 1}, NumberCase{R"(".")", 0, -100, 100, 0},
        NumberCase{R"("1e")", 0, -100, 100, 0}, NumberCase{R"("1e+2")", 0, -1000, 1000, 100},
        NumberCase{R"("2E-1")", 9, -100, 100, 0}, NumberCase{R"("+-5")", 0, -100, 100, 0},
        NumberCase{R"("0x10")", 0, -100, 100, 0}, NumberCase{R"("1,5")", 0, -100, 100, 0},
        NumberCase{R"x("nan(1)")x", 3, -100, 100, 3}, NumberCase{R"("1 2")", 0, -100, 100, 0},
        // out of the double range: huge is infinite (default), tiny is zero
        NumberCase{R"("1e400")", 5, -100, 100, 5}, NumberCase{R"("-1e400")", 5, -100, 100, 5},
        NumberCase{R"("1e-400")", 5, -100, 100, 0}, NumberCase{R"("0.0001e-400")", 5, -100, 100, 0},
        NumberCase{R"("1e99999999999999999999")", 5, -100, 100, 5},
        // saturation at the signed 64-bit limits before clamping
        NumberCase{"1e30", 0, kMin, kMax, kMax}, NumberCase{"-1e30", 0, kMin, kMax, kMin},
        NumberCase{"18446744073709551615", 0, kMin, kMax, kMax},
        NumberCase{"-9223372036854775808", 0, kMin, kMax, kMin},
        // the default is returned unclamped
        NumberCase{"null", 500, 1, 10, 500}),
    testing_support::CaseName());

// NaN and the infinities, built directly as JSON numbers because JSON text cannot express them,
// are refused like their string forms.
TEST(ClampNumber, NonFiniteJsonNumbersGiveTheDefault) {
  EXPECT_EQ(clamp_number(Json(std::numeric_limits<double>::quiet_NaN()), 7, 0, 10), 7);
  EXPECT_EQ(clamp_number(Json(std::numeric_limits<double>::infinity()), 7, 0, 10), 7);
  EXPECT_EQ(clamp_number(Json(-std::numeric_limits<double>::infinity()), 7, 0, 10), 7);
}

// parse_decimal_double accepts Infinity and NaN in any letter case. It rejects a comma decimal, an
// empty string, a missing mantissa and surrounding spaces. clamp_number is what turns the
// non-finite results into the fallback.
TEST(ParseDecimal, IndependentOfLocaleAndStrict) {
  EXPECT_EQ(parse_decimal_double("12.25"), 12.25);
  EXPECT_EQ(parse_decimal_double("-0.5e1"), -5.0);
  EXPECT_TRUE(std::isinf(*parse_decimal_double("Infinity")));
  EXPECT_TRUE(std::isnan(*parse_decimal_double("nAn")));
  EXPECT_FALSE(parse_decimal_double("12,5").has_value());
  EXPECT_FALSE(parse_decimal_double("").has_value());
  EXPECT_FALSE(parse_decimal_double("e5").has_value());
  EXPECT_FALSE(parse_decimal_double(" 1").has_value());  // trimming is the caller's
}

// A text rule case: the JSON input and the expected normalized string.
struct TextCase {
  const char* input;
  const char* expected;
};
std::string case_text(const TextCase& c) { return c.input; }


class GiftIdTest : public ::testing::TestWithParam<TextCase> {};
// normalize_gift_id keeps a non-negative integer, or a string used exactly as given, when it
// consists of 1 to 16 ASCII digits. Leading zeros survive in strings. Spaces, letters, a 17th
// digit, signs, 5.0, booleans, null and a fullwidth digit all give the empty string.
TEST_P(GiftIdTest, AppliesTheGiftIdRule) {
  EXPECT_EQ(normalize_gift_id(parse(GetParam().input)), GetParam().expected) << GetParam().input;
}
INSTANTIATE_TEST_SUITE_P(Cases, GiftIdTest,
                         ::testing::Values(TextCase{"5655", "5655"}, TextCase{R"("5655")", "5655"},
                                         TextCase{R"("0123")", "0123"}, TextCase{R"(" 5655")", ""},
                                         TextCase{R"("56a5")", ""}, TextCase{"12345678901234567", ""},
                                         TextCase{"1234567890123456", "1234567890123456"},
                                         TextCase{R"("12345678901234567")", ""}, TextCase{"-5", ""},
                                         TextCase{"5.0", ""}, TextCase{R"("")", ""}, TextCase{"0", "0"},
                                         TextCase{"true", ""}, TextCase{"null", ""}, TextCase{R"("５")", ""}),
    testing_support::CaseName());

class SoundRefTest : public ::testing::TestWithParam<TextCase> {};
// normalize_sound_ref trims, then accepts two forms with case-sensitive prefixes. The first is
// builtin: followed by a non-empty name of lowercase letters, digits and hyphens, shorter than the
// rejected long case. The second is upload: followed by a hyphenated 8-4-4-4-12 hex id in either
// letter case. Anything else, numbers and bare names included, gives the empty string.
TEST_P(SoundRefTest, AppliesTheSoundRule) {
  EXPECT_EQ(normalize_sound_ref(parse(GetParam().input)), GetParam().expected) << GetParam().input;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SoundRefTest,
    ::testing::Values(
        TextCase{R"("builtin:airhorn")", "builtin:airhorn"}, TextCase{R"("  builtin:air-horn-2 ")", "builtin:air-horn-2"},
        TextCase{R"("builtin:")", ""}, TextCase{R"("builtin:Airhorn")", ""}, TextCase{R"("BUILTIN:airhorn")", ""},
        TextCase{R"("builtin:air_horn")", ""},
        TextCase{R"("builtin:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")",
                 "builtin:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        TextCase{R"("builtin:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")", ""},
        TextCase{R"("upload:0F8FAD5B-D9CB-469F-A165-70867728950E")", "upload:0F8FAD5B-D9CB-469F-A165-70867728950E"},
        TextCase{R"("upload:0f8fad5b-d9cb-469f-a165-70867728950e")", "upload:0f8fad5b-d9cb-469f-a165-70867728950e"},
        TextCase{R"("upload:0f8fad5bd9cb469fa16570867728950e")", ""},
        TextCase{R"("upload:0f8fad5b-d9cb-469f-a165-70867728950")", ""},
        TextCase{R"("upload:0f8fad5b-d9cb-469f-a165-70867728950g")", ""},
        TextCase{R"("Upload:0f8fad5b-d9cb-469f-a165-70867728950e")", ""}, TextCase{"42", ""},
        TextCase{R"("airhorn")", ""}),
    testing_support::CaseName());

// A colour is a string of exactly seven bytes, # then six hex digits of either case, with no
// trimming.
TEST(IsHexColor, AcceptsOnlySevenByteHexColours) {
  EXPECT_TRUE(is_hex_color(Json("#ABCDEF")));
  EXPECT_TRUE(is_hex_color(Json("#0a1b2c")));
  EXPECT_FALSE(is_hex_color(Json("#abc")));
  EXPECT_FALSE(is_hex_color(Json(" #abcdef")));
  EXPECT_FALSE(is_hex_color(Json("#abcdeg")));
  EXPECT_FALSE(is_hex_color(Json("abcdef0")));
  EXPECT_FALSE(is_hex_color(Json(123456)));
}

// normalize_text trims Unicode spaces such as U+2003 and U+3000, then keeps at most max scalar
// values, not bytes. So 100 two-byte ł characters keep 200 bytes, and 40 four-byte emoji keep 160.
TEST(NormalizeText, TrimsThenCutsByScalarValues) {
  EXPECT_EQ(normalize_text(Json("\u2003 abc \u3000"), 120), "abc");
  // 150 two-byte characters keep their first 100, never split inside one.
  std::string polish;
  for (int i = 0; i < 150; ++i) polish += "ł";
  const std::string cut = normalize_text(Json(polish), 100);
  EXPECT_EQ(cut.size(), 200u);
  // Cut text is not trimmed again: the space at position 3 stays.
  EXPECT_EQ(normalize_text(Json("ab c"), 3), "ab ");
  std::string emoji;
  for (int i = 0; i < 45; ++i) emoji += "😀";
  EXPECT_EQ(normalize_text(Json(emoji), 40).size(), 160u);
  // Non-string input gives the empty string.
  EXPECT_EQ(normalize_text(Json(5), 10), "");
}

// ---------------------------------------------------------------- whole configuration

TEST(NormalizeOverlayConfig, NullGivesTheCompleteDefaults) {
  const Json config = normalize_overlay_config(nullptr);
  const Json expected_top = parse(R"({"avatars":true,"color":"#5865f2","duration":6,
      "events":["gift","follow","share"],"fontSize":24,"goal":100,"goalType":"like","language":"pl","rows":8})");
  for (const auto& [key, value] : expected_top.items()) EXPECT_EQ(config[key], value) << key;
  ASSERT_EQ(config.size(), 10u);
  ASSERT_EQ(config["widgets"].size(), 18u);
  const Json widget_defaults = parse(R"({"actions":[],"autoRound":false,"color":"","command":"","duration":6,
      "giftId":"","goalType":"coins","interval":8,"leftGift":"","rightGift":"","rows":8,"seconds":300,
      "socials":[],"sound":"","target":100,"threshold":1,"title":"","trigger":"gift"})");
  for (std::string_view name : kWidgetNames) EXPECT_EQ(config["widgets"][std::string(name)], widget_defaults) << name;
  // Any non-object normalises the same way.
  EXPECT_EQ(normalize_overlay_config(Json::array({1, 2})), config);
  EXPECT_EQ(normalize_overlay_config(Json("x")), config);
}

// dump_json writes object keys in byte order at every level. Nested action and social entries
// therefore also come out sorted, with the action defaults filled in.
TEST(NormalizeOverlayConfig, KeysComeOutInByteOrder) {
  const std::string text = dump_json(normalize_overlay_config(parse(R"({"widgets":{"chat":{
      "actions":[{"label":"a"}],"socials":[{"label":"l","handle":"h"}]}}})")));
  EXPECT_TRUE(text.starts_with(R"({"avatars":true,"color":"#5865f2","duration":6,"events":["gift","follow",)"
                               R"("share"],"fontSize":24,"goal":100,"goalType":"like","language":"pl","rows":8,)"
                               R"("widgets":{"alerts":)"))
      << text;
  EXPECT_NE(text.find(R"("chat":{"actions":[{"command":"","giftId":"","goalDelta":0,"label":"a","sound":"",)"
                      R"("threshold":1,"trigger":"gift"}],"autoRound":false,"color":"","command":"",)"
                      R"("duration":6,"giftId":"","goalType":"coins","interval":8,"leftGift":"","rightGift":"",)"
                      R"("rows":8,"seconds":300,"socials":[{"handle":"h","label":"l"}],"sound":"","target":100,)"
                      R"("threshold":1,"title":"","trigger":"gift"},"coin-jar")"),
            std::string::npos)
      << text;
}

// The goal widget takes the top-level goal as its target only when its own target key is absent. A
// null target still counts as present and gives the widget default 100. A non-object widget has no
// key, so it inherits. Other widgets, such as ranking, keep 100.
TEST(NormalizeOverlayConfig, GoalWidgetInheritsTopLevelGoalOnlyWhenItsKeyIsAbsent) {
  Json c = normalize_overlay_config(parse(R"({"goal":500})"));
  EXPECT_EQ(c["widgets"]["goal"]["target"], 500);
  EXPECT_EQ(c["widgets"]["ranking"]["target"], 100);
  EXPECT_EQ(c["goal"], 500);

  c = normalize_overlay_config(parse(R"({"goal":500,"widgets":{"goal":{"target":null}}})"));
  EXPECT_EQ(c["widgets"]["goal"]["target"], 100);
  c = normalize_overlay_config(parse(R"({"goal":500,"widgets":{"goal":{"target":"7"}}})"));
  // A present numeric string is parsed like any other number field, giving 7.
  EXPECT_EQ(c["widgets"]["goal"]["target"], 7);
  // A widget value that is not an object has no key, so the top level decides.
  c = normalize_overlay_config(parse(R"({"goal":500,"widgets":{"goal":3}})"));
  EXPECT_EQ(c["widgets"]["goal"]["target"], 500);

  // Top-level goalType is inherited the same way. "custom" is refused at the top level, which
  // falls back to like, yet the goal widget takes it, and the other widgets keep coins. A present
  // but invalid widget goalType gives coins, not the top-level share.
  c = normalize_overlay_config(parse(R"({"goalType":"custom"})"));
  EXPECT_EQ(c["goalType"], "like");
  EXPECT_EQ(c["widgets"]["goal"]["goalType"], "custom");
  EXPECT_EQ(c["widgets"]["timer"]["goalType"], "coins");
  c = normalize_overlay_config(parse(R"({"goalType":"share","widgets":{"goal":{"goalType":"bogus"}}})"));
  EXPECT_EQ(c["goalType"], "share");
  EXPECT_EQ(c["widgets"]["goal"]["goalType"], "coins");
}

struct FieldCase {
  const char* input;     // configuration JSON
  const char* pointer;   // JSON pointer into the output
  const char* expected;  // JSON of the expected value
};
std::string case_text(const FieldCase& c) { return std::string(c.pointer) + "=" + c.input; }


class ConfigFieldTest : public ::testing::TestWithParam<FieldCase> {};

// out.at with a JSON pointer throws if the path is missing, so a field dropped by normalization
// fails the test instead of comparing against null.
TEST_P(ConfigFieldTest, RepairsTheField) {
  const FieldCase& c = GetParam();
  const Json out = normalize_overlay_config(parse(c.input));
  EXPECT_EQ(out.at(Json::json_pointer(c.pointer)), parse(c.expected)) << c.input;
}

// Repairs differ by level. language must match an allowed tag exactly: pt-BR is kept but pt-br is
// not. An invalid colour becomes #5865f2 at the top level but empty in a widget. duration tops out
// at 20 at the top level and 30 for alerts. Booleans must be real booleans, gift ids turn into
// strings, and text is trimmed. events keeps known names in input order, dropping repeats, wrong
// case and non-strings, and a non-array gives the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFieldTest,
    ::testing::Values(
        FieldCase{R"({"language":"PL"})", "/language", R"("pl")"},
        FieldCase{R"({"language":"pt-br"})", "/language", R"("pl")"},
        FieldCase{R"({"language":" pl"})", "/language", R"("pl")"},
        FieldCase{R"({"language":"pt-BR"})", "/language", R"("pt-BR")"},
        FieldCase{R"({"language":"hu"})", "/language", R"("hu")"},
        FieldCase{R"({"color":"#ABCDEF"})", "/color", R"("#ABCDEF")"},
        FieldCase{R"({"color":"#abc"})", "/color", R"("#5865f2")"},
        FieldCase{R"({"color":" #abcdef"})", "/color", R"("#5865f2")"},
        FieldCase{R"({"widgets":{"chat":{"color":"#abc"}}})", "/widgets/chat/color", R"("")"},
        FieldCase{R"({"widgets":{"chat":{"color":"#ABCDEF"}}})", "/widgets/chat/color", R"("#ABCDEF")"},
        FieldCase{R"({"duration":30})", "/duration", "20"},
        FieldCase{R"({"widgets":{"alerts":{"duration":30}}})", "/widgets/alerts/duration", "30"},
        FieldCase{R"({"widgets":{"alerts":{"duration":31}}})", "/widgets/alerts/duration", "30"},
        FieldCase{R"({"rows":0})", "/rows", "1"},
        FieldCase{R"({"goal":1e9})", "/goal", "10000000"},
        FieldCase{R"({"goalType":"custom"})", "/goalType", R"("like")"},
        FieldCase{R"({"avatars":false})", "/avatars", "false"},
        FieldCase{R"({"avatars":"false"})", "/avatars", "true"},
        FieldCase{R"({"widgets":{"timer":{"autoRound":1}}})", "/widgets/timer/autoRound", "false"},
        FieldCase{R"({"widgets":{"timer":{"autoRound":true}}})", "/widgets/timer/autoRound", "true"},
        FieldCase{R"({"widgets":{"timer":{"seconds":0}}})", "/widgets/timer/seconds", "1"},
        FieldCase{R"({"widgets":{"timer":{"seconds":100000}}})", "/widgets/timer/seconds", "86400"},
        FieldCase{R"({"widgets":{"timer":{"interval":2}}})", "/widgets/timer/interval", "3"},
        FieldCase{R"({"widgets":{"timer":{"trigger":"Manual"}}})", "/widgets/timer/trigger", R"("gift")"},
        FieldCase{R"({"widgets":{"timer":{"trigger":"manual"}}})", "/widgets/timer/trigger", R"("manual")"},
        FieldCase{R"({"widgets":{"timer":{"giftId":5655}}})", "/widgets/timer/giftId", R"("5655")"},
        FieldCase{R"({"widgets":{"gift-battle":{"leftGift":"12","rightGift":12.5}}})",
                  "/widgets/gift-battle/rightGift", R"("")"},
        FieldCase{R"({"widgets":{"timer":{"title":"  Hello  "}}})", "/widgets/timer/title", R"("Hello")"},
        FieldCase{R"({"widgets":{"timer":{"command":"!cmd  "}}})", "/widgets/timer/command", R"("!cmd")"},
        FieldCase{R"({"events":["chat","chat","Gift",5,"envelope"]})", "/events", R"(["chat","envelope"])"},
        FieldCase{R"({"events":"chat"})", "/events", R"(["gift","follow","share"])"},
        FieldCase{R"({"events":[]})", "/events", "[]"},
        FieldCase{R"({"events":["member","repost","like","gift","share","follow","chat","envelope"]})", "/events",
                  R"(["member","repost","like","gift","share","follow","chat","envelope"])"}),
    testing_support::CaseName());

// Builds a JSON array of count copies of one parsed entry.
Json entries(int count, const char* entry) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(parse(entry));
  return list;
}

// Socials are cut to the first eight input entries before invalid ones are dropped. A blank handle
// in first place therefore leaves seven entries, rather than pulling in the ninth.
TEST(NormalizeOverlayConfig, SocialsKeepAtMostEightOfTheFirstEight) {
  Json input = {{"widgets", {{"social-media-rotator", {{"socials", entries(10, R"({"label":"x","handle":"@y"})")}}}}}};
  EXPECT_EQ(normalize_overlay_config(input)["widgets"]["social-media-rotator"]["socials"].size(), 8u);
  // A dropped first entry is not replaced by the ninth.
  Json list = entries(9, R"({"label":"x","handle":"@y"})");
  list.insert(list.begin(), parse(R"({"label":"x","handle":"   "})"));
  input["widgets"]["social-media-rotator"]["socials"] = list;
  const Json socials = normalize_overlay_config(input)["widgets"]["social-media-rotator"]["socials"];
  EXPECT_EQ(socials.size(), 7u);
  EXPECT_EQ(socials[0], parse(R"({"handle":"@y","label":"x"})"));
}

// Actions are cut the same way, at twelve: the 13th entry is never considered. The blank label at
// index 2 is dropped, leaving 11, so the 150-character label moves up to index 2, cut to 100. Each
// kept action gets all seven fields, with goalDelta -250000 limited to -100000 and the extra key
// removed.
TEST(NormalizeOverlayConfig, ActionsKeepAtMostTheFirstTwelve) {
  Json list = entries(13, R"({"label":"a","goalDelta":"-250000","trigger":"chat","extra":1})");
  list[12]["label"] = "thirteenth";
  list[2]["label"] = "   ";
  std::string long_label(150, 'x');
  list[3]["label"] = long_label;
  Json input = {{"widgets", {{"my-actions", {{"actions", list}}}}}};
  const Json actions = normalize_overlay_config(input)["widgets"]["my-actions"]["actions"];
  ASSERT_EQ(actions.size(), 11u);
  for (const Json& a : actions) EXPECT_NE(a["label"], "thirteenth");
  EXPECT_EQ(actions[2]["label"], std::string(100, 'x'));
  EXPECT_EQ(actions[0], parse(R"({"command":"","giftId":"","goalDelta":-100000,"label":"a","sound":"",
                                 "threshold":1,"trigger":"chat"})"));
}

// Unknown keys vanish at the top, widget, action and social levels. Normalizing the output again
// returns it unchanged.
TEST(NormalizeOverlayConfig, UnknownKeysAreDroppedAtEveryLevel) {
  const Json input = parse(R"({"extra":1,"widgets":{"unknown-widget":{},"chat":{"bogus":2,
      "actions":[{"label":"a","bogus":3}],"socials":[{"label":"l","handle":"h","bogus":4}]}}})");
  const Json out = normalize_overlay_config(input);
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_FALSE(out["widgets"].contains("unknown-widget"));
  EXPECT_FALSE(out["widgets"]["chat"].contains("bogus"));
  EXPECT_EQ(out["widgets"]["chat"]["actions"][0].size(), 7u);
  EXPECT_EQ(out["widgets"]["chat"]["socials"][0].size(), 2u);
  EXPECT_EQ(normalize_overlay_config(out), out);
}

}  // namespace
}  // namespace velmora::overlay
