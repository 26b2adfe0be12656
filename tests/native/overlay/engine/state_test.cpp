/*
 * Pins the stored state text in both directions. write_overlay_state is checked byte for byte:
 * every key in declared order, fixed escapes, and zero rank counters left out. read_overlay_state
 * must fill missing keys with defaults, skip unknown keys and keep JSON-valued fields as held. It
 * must also refuse wrong types, non-integer or out-of-range numbers, duplicate keys and malformed
 * text. The *_value JSON forms are checked as well; their keys come out sorted, unlike the stored
 * text.
 */
#include "native/overlay/engine/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::overlay {
namespace {

// Keys are in declared order, not sorted: totals run like, follow, share, coins, and timer runs
// remaining, endsAt. wheel and interactions default to null. Tests below compare against this text
// exactly.
constexpr const char* kDefaultText =
    R"({"creator":"","source":"","seen":0,"connected":false,"sequence":0,"events":[],"chatEvents":[],)"
    R"("giftEvents":[],"totals":{"like":0,"follow":0,"share":0,"coins":0},"ranking":[],"ids":[],)"
    R"("runtime":{"battle":{"left":0,"right":0,"round":0,"winner":""},"wins":0,"jar":0,"custom":0,)"
    R"("match":{"active":false,"ended":false,"ranking":[]},"timer":{"remaining":0,"endsAt":0},"likes":[],)"
    R"("actions":[],"wheel":null,"nextAction":0},"interactions":null})";

TEST(WriteOverlayState, DefaultStateWritesEveryKeyInDeclaredOrder) {
  EXPECT_EQ(write_overlay_state(State{}), kDefaultText);
  auto read = read_overlay_state(kDefaultText);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, State{});
}

// Every field is off its default. name holds quotes and non-ASCII letters; text holds a newline, a
// tab, two control bytes and a backslash. coins sits at the int64 minimum and likeCount at the
// maximum.
Event sample_event() {
  Event e;
  e.id = "ev-1";
  e.sequence = 3;
  e.timestamp = 1700000000000;
  e.kind = "gift";
  e.name = "Zażółć \"gęślą\" jaźń";
  e.unique_id = "viewer_1";
  e.text = "line\nbreak\ttab\x01\x1f\\";
  e.sound = "builtin:airhorn";
  e.gift_id = "5655";
  e.repeat = 2;
  e.gift_name = "Rose 🌹";
  e.coins = -9223372036854775807 - 1;
  e.like_count = 9223372036854775807;
  e.avatar = "https://example.com/a.png";
  return e;
}

TEST(WriteOverlayState, EventFieldsAndEscapes) {
  State s;
  s.events.push_back(sample_event());
  const std::string text = write_overlay_state(s);
  EXPECT_NE(text.find(R"("events":[{"id":"ev-1","sequence":3,"timestamp":1700000000000,"kind":"gift",)"
                      R"("name":"Zażółć \"gęślą\" jaźń","uniqueId":"viewer_1",)"
                      R"("text":"line\nbreak\ttab\u0001\u001f\\","sound":"builtin:airhorn","giftId":"5655",)"
                      R"("repeat":2,"giftName":"Rose 🌹","coins":-9223372036854775808,)"
                      R"("likeCount":9223372036854775807,"avatar":"https://example.com/a.png"}])"),
            std::string::npos)
      << text;
  auto read = read_overlay_state(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, s);
}

// A rank always writes key, name and avatar, but likes and coins only when not zero. Reading fills
// a missing counter with zero, so the round trip still holds. Each ranking entry is a [key, rank]
// pair.
TEST(WriteOverlayState, RankLeavesOutZeroCounters) {
  State s;
  Rank r;
  r.name = "n";
  r.coins = 5;
  s.ranking.emplace_back("viewer", r);
  Rank liker;
  liker.key = "k";
  liker.likes = 3;
  s.runtime.likes.push_back(liker);
  const std::string text = write_overlay_state(s);
  EXPECT_NE(text.find(R"("ranking":[["viewer",{"key":"","name":"n","avatar":"","coins":5}]])"), std::string::npos);
  EXPECT_NE(text.find(R"("likes":[{"key":"k","name":"","avatar":"","likes":3}])"), std::string::npos);
  auto read = read_overlay_state(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ranking[0].second.likes, 0);
  EXPECT_EQ(read->ranking[0].second.coins, 5);
  EXPECT_EQ(*read, s);

  // Comparing parsed values ignores key order; the dump below pins that order, which is sorted.
  EXPECT_EQ(rank_value(r), Json::parse(R"({"avatar":"","coins":5,"key":"","name":"n"})"));
  EXPECT_EQ(dump_json(rank_value(liker)), R"({"avatar":"","key":"k","likes":3,"name":""})");
}

// Any absent key takes its type's default at every depth, so "{}" reads as State{}.
TEST(ReadOverlayState, MissingKeysTakeTypeDefaults) {
  auto read = read_overlay_state(R"({"creator":"c","seen":5})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->creator, "c");
  EXPECT_EQ(read->seen, 5u);
  EXPECT_EQ(read->runtime.battle.round, 0u);
  EXPECT_EQ(read->runtime.timer, Timer{});
  EXPECT_TRUE(read->runtime.wheel.is_null());
  EXPECT_EQ(read->runtime.next_action, 0u);
  EXPECT_TRUE(read->runtime.likes.empty());
  EXPECT_EQ(read_overlay_state("{}").value(), State{});
}

// One refused input; name becomes the test-case suffix through the lambda that closes the
// instantiation.
struct BadText {
  const char* name;
  const char* text;
};

class ReadOverlayStateFailure : public ::testing::TestWithParam<BadText> {};

TEST_P(ReadOverlayStateFailure, Refuses) {
  EXPECT_FALSE(read_overlay_state(GetParam().text).has_value()) << GetParam().text;
}

// Numbers must be plain integers inside the field's range. A fraction, an exponent (even 1e3,
// which is whole), one past the uint64 or int64 maximum, or anything below the int64 minimum is
// refused. Also refused: null or a string in a typed field, a null runtime, duplicate keys at any
// depth, and ranking entries other than a [string, object] pair. So are a non-object document,
// trailing text, a byte order mark, invalid UTF-8 and truncated text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOverlayStateFailure,
    ::testing::Values(
        BadText{"duplicate_creator", R"({"creator":"a","creator":"b"})"},
        BadText{"duplicate_in_event", R"({"events":[{"id":"a","id":"b"}]})"},
        BadText{"negative_seen", R"({"seen":-1})"}, BadText{"fraction_seen", R"({"seen":1.5})"},
        BadText{"exponent_seen", R"({"seen":1e3})"}, BadText{"null_seen", R"({"seen":null})"},
        BadText{"seen_beyond_u64", R"({"seen":18446744073709551616})"},
        BadText{"string_seen", R"({"seen":"5"})"}, BadText{"null_event_name", R"({"events":[{"name":null}]})"},
        BadText{"coins_beyond_i64", R"({"totals":{"coins":9223372036854775808}})"},
        BadText{"coins_below_i64", R"({"totals":{"coins":-9223372036854775809}})"},
        BadText{"connected_number", R"({"connected":1})"}, BadText{"events_object", R"({"events":{}})"},
        BadText{"event_array", R"({"events":[[]]})"}, BadText{"ids_number", R"({"ids":[1]})"},
        BadText{"ranking_one", R"({"ranking":[["a"]]})"},
        BadText{"ranking_three", R"({"ranking":[["a",{},{}]]})"},
        BadText{"ranking_not_object", R"({"ranking":[["a","b"]]})"},
        BadText{"ranking_key_number", R"({"ranking":[[1,{}]]})"},
        BadText{"ranking_object", R"({"ranking":[{"a":{}}]})"},
        BadText{"runtime_null", R"({"runtime":null})"},
        BadText{"battle_string", R"({"runtime":{"battle":"x"}})"},
        BadText{"round_negative", R"({"runtime":{"battle":{"round":-1}}})"},
        BadText{"likes_rank_bad", R"({"runtime":{"likes":[{"likes":"1"}]}})"},
        BadText{"match_active_null", R"({"runtime":{"match":{"active":null}}})"},
        BadText{"timer_negative", R"({"runtime":{"timer":{"endsAt":-5}}})"},
        BadText{"actions_not_array", R"({"runtime":{"actions":{}}})"},
        BadText{"top_array", "[]"}, BadText{"top_null", "null"}, BadText{"empty", ""},
        BadText{"trailing_text", "{} x"}, BadText{"byte_order_mark", "\xEF\xBB\xBF{}"},
        BadText{"invalid_utf8", "{\"creator\":\"\xC3\x28\"}"}, BadText{"truncated", R"({"creator":"a")"}),
    [](const ::testing::TestParamInfo<BadText>& info) { return std::string(info.param.name); });

// Unknown keys are skipped at the top, inside an event, in runtime and inside match, whatever they
// hold. Trailing whitespace after the object is accepted, unlike trailing text.
TEST(ReadOverlayState, UnknownKeysAreSkippedAndNotWrittenBack) {
  auto read = read_overlay_state(
      R"({"extra":{"deep":[1,2,{"x":null}]},"creator":"c","events":[{"id":"a","bogus":true}],)"
      R"("runtime":{"more":1,"match":{"x":[]}}} )");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const std::string text = write_overlay_state(*read);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("bogus"), std::string::npos);
  EXPECT_EQ(text.find("more"), std::string::npos);
  EXPECT_EQ(read->events.at(0).id, "a");
}

// actions, wheel and interactions are held as JSON, so any value type is kept, null members
// included. On writing, their object keys come out sorted, as {"z":1,"a":[true]} turning into
// {"a":[true],"z":1} shows.
TEST(ReadOverlayState, JsonValueFieldsAreKeptAsHeld) {
  const char* text =
      R"({"interactions":{"poll":null,"goal":{"b":1,"a":2},"request":null},)"
      R"("runtime":{"actions":["text",42,null,{"z":1,"a":[true]}],"wheel":{"timestamp":5}}})";
  auto read = read_overlay_state(text);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->runtime.actions.size(), 4u);
  EXPECT_EQ(read->runtime.actions[0], "text");
  EXPECT_EQ(read->runtime.actions[1], 42);
  const std::string written = write_overlay_state(*read);
  EXPECT_NE(written.find(R"("actions":["text",42,null,{"a":[true],"z":1}],"wheel":{"timestamp":5})"),
            std::string::npos);
  EXPECT_NE(written.find(R"("interactions":{"goal":{"a":2,"b":1},"poll":null,"request":null}})"),
            std::string::npos);

  // Explicit nulls equal the defaults, so writing gives back kDefaultText exactly.
  auto nulls = read_overlay_state(R"({"interactions":null,"runtime":{"wheel":null}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->interactions.is_null());
  EXPECT_EQ(write_overlay_state(*nulls), kDefaultText);
}

// The reader applies no length limits: 2500 ids and a 500-character creator come back whole.
TEST(ReadOverlayState, NothingIsCutWhileReading) {
  std::string text = R"({"ids":[)";
  // A comma goes before every id but the first.
  for (int i = 0; i < 2500; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += R"(],"creator":")" + std::string(500, 'c') + "\"}";
  auto read = read_overlay_state(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ids.size(), 2500u);
  EXPECT_EQ(read->creator.size(), 500u);
}

// Returns the keys in the order the Json object iterates them.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// runtime_value, event_value and totals_value give their keys in alphabetical order. So Totals{1,
// 2, 3, 4}, meaning like, follow, share, coins, dumps with coins first.
TEST(ValueForms, KeysAreSorted) {
  Runtime rt;
  EXPECT_EQ(keys_of(runtime_value(rt)), (std::vector<std::string>{"actions", "battle", "custom", "jar", "likes", "match",
                                                                  "nextAction", "timer", "wheel", "wins"}));
  EXPECT_EQ(dump_json(runtime_value(rt)),
            R"({"actions":[],"battle":{"left":0,"right":0,"round":0,"winner":""},"custom":0,"jar":0,"likes":[],)"
            R"("match":{"active":false,"ended":false,"ranking":[]},"nextAction":0,)"
            R"("timer":{"endsAt":0,"remaining":0},"wheel":null,"wins":0})");
  EXPECT_EQ(keys_of(event_value(sample_event())),
            (std::vector<std::string>{"avatar", "coins", "giftId", "giftName", "id", "kind", "likeCount", "name",
                                      "repeat", "sequence", "sound", "text", "timestamp", "uniqueId"}));
  EXPECT_EQ(dump_json(totals_value(Totals{1, 2, 3, 4})), R"({"coins":4,"follow":2,"like":1,"share":3})");
  // The stored text keeps the declared order instead.
  const std::string text = write_overlay_state(State{});
  EXPECT_NE(text.find(R"("runtime":{"battle":)"), std::string::npos);
  // In declared order wins comes before jar and likes before actions; alphabetical order would
  // reverse both pairs.
  EXPECT_LT(text.find("\"wins\""), text.find("\"jar\""));
  EXPECT_LT(text.find("\"likes\""), text.find("\"actions\""));
}

// A lone lead byte at the end of creator is replaced on writing by the three-byte replacement
// sequence. The text therefore stays valid UTF-8 and reads back, though no longer equal to the
// state written.
TEST(WriteOverlayState, InvalidUtf8IsRepairedNotPassedThrough) {
  State s;
  s.creator = "ab\xC3";
  const std::string text = write_overlay_state(s);
  auto read = read_overlay_state(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->creator, "ab\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora::overlay
