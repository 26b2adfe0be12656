// Property tests: random configurations and states survive
// normalise/serialise/read unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "native/overlay/engine/engine.hpp"
#include "native/overlay/engine/engine_test_support.hpp"

namespace velmora::overlay {
namespace {

// Deterministic source of random inputs for the round-trip tests. Each test seeds it with a fixed
// number, so any failing case comes back on every run. All draws come from the one rng_ in call
// order, so adding or reordering a call changes every later value.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Uniform over [0, n - 1]. Every caller passes n of at least 1, since n of 0 would turn the
  // upper bound into the largest uint64 value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Joins 0 to max_chars whole pieces, so multibyte UTF-8 characters are never split and the byte
  // length can exceed max_chars. The pieces mix control characters, quotes, backslashes, non-ASCII
  // letters, wide spaces and the "builtin:" and "upload:" prefixes.
  std::string text(std::size_t max_chars = 12) {
    static const char* pieces[] = {"a", "Z", "0", " ", "\t", "\n", "\"", "\\", "/", "\x01", "ż", "é", "€",
                                   "😀", "\u3000", "\u00a0", "-", ":", "#", "builtin:", "upload:"};
    std::string out;
    const std::size_t n = below(max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
    return out;
  }

  // A value of the kind the web client might send for a field, valid or not.
  Json field() {
    // Fourteen outcomes, with 13 falling to the default object. Besides ordinary values this
    // reaches both 64-bit extremes, numeric strings with and without a fraction, strings starting
    // with '#', sound-like strings, known words in the wrong place, arrays and objects.
    switch (below(14)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return static_cast<std::int64_t>(below(40)) - 10;
      // Written as -9223372036854775807 - 1 because 9223372036854775808 does not fit int64, so
      // negating that literal would not yield the minimum.
      case 3: return std::int64_t{-9223372036854775807 - 1};
      case 4: return std::uint64_t{18446744073709551615u};
      case 5: return std::uniform_real_distribution<double>(-1e13, 1e13)(rng_);
      case 6: return std::to_string(static_cast<std::int64_t>(below(100000)) - 500) + (coin() ? ".5" : "");
      case 7: return text();
      case 8: return std::string("#") + (coin() ? "a1B2c3" : "xyz");
      case 9: return std::string("builtin:") + (coin() ? "air-horn" : "Air");
      case 10: return std::string("upload:0f8fad5b-d9cb-469f-a165-70867728950e");
      case 11: {
        static const char* words[] = {"gift", "like", "chat", "share", "follow", "manual", "custom", "coins",
                                      "pl", "pt-BR", "en", "member", "envelope"};
        return words[below(std::size(words))];
      }
      case 12: return Json::array({text(3), 5});
      default: return Json::object({{"x", 1}});
    }
  }

  // Builds 0 to max entries, and each key goes in on a coin flip. A key holds either text ending
  // in "x", which is never empty, or any field() value; for max 14 a list holds 0 to 14 entries.
  Json entry_list(std::size_t max, const char* const* keys, std::size_t key_count) {
    Json list = Json::array();
    const std::size_t n = below(max + 1);
    for (std::size_t i = 0; i < n; ++i) {
      Json entry = Json::object();
      for (std::size_t k = 0; k < key_count; ++k) {
        if (coin()) entry[keys[k]] = coin() ? Json(text(6) + "x") : field();
      }
      list.push_back(entry);
    }
    return list;
  }

  // Every top-level key, including the unknown "bogus", is set on a coin flip. "widgets" appears
  // in four configs out of five, and each named widget is absent, an object of random keys, or a
  // field() value.
  Json config() {
    static const char* top_keys[] = {"language", "color", "fontSize", "rows", "duration",
                                     "goal", "goalType", "events", "avatars", "bogus"};
    static const char* widget_keys[] = {"title", "target", "color", "rows", "duration", "giftId",
                                        "leftGift", "rightGift", "autoRound", "sound", "seconds", "interval",
                                        "trigger", "threshold", "command", "goalType", "junk"};
    static const char* action_keys[] = {"label", "giftId", "sound", "trigger", "threshold", "command", "goalDelta"};
    static const char* social_keys[] = {"label", "handle"};
    Json c = Json::object();
    for (const char* key : top_keys) {
      if (coin()) c[key] = field();
    }
    // Replaces any "events" set above with an array mixing random values and a repeated "chat", so
    // duplicates and wrong types meet in one list.
    if (coin()) c["events"] = Json::array({field(), "chat", field(), "gift", "chat"});
    if (below(5) != 0) {
      Json widgets = Json::object();
      for (std::string_view name : kWidgetNames) {
        if (coin()) continue;
        Json w = Json::object();
        for (const char* key : widget_keys) {
          if (coin()) w[key] = field();
        }
        if (coin()) w["actions"] = entry_list(14, action_keys, std::size(action_keys));
        if (coin()) w["socials"] = entry_list(10, social_keys, std::size(social_keys));
        // Half the kept widgets are a field() value, mostly not an object, and normalisation must
        // still yield that widget.
        widgets[std::string(name)] = coin() ? w : field();
      }
      c["widgets"] = widgets;
    }
    return c;
  }

  // Three times in four this returns an edge value: maximum, minimum or zero. Otherwise it returns
  // a raw 64-bit draw cast to signed, so about half of those come out negative.
  std::int64_t i64() {
    switch (below(4)) {
      case 0: return INT64_MAX;
      case 1: return INT64_MIN;
      case 2: return 0;
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  std::uint64_t u64() { return coin() ? rng_() : below(1000); }

  // Positional, in Event's member order: id, sequence, timestamp, kind, name, uniqueId, text,
  // sound, giftId, repeat, giftName, coins, likeCount, avatar. Reordering Event's members silently
  // moves these values. Here text(20) fills the message text, and i64() fills repeat, coins and
  // likeCount.
  Event event() {
    return Event{text(), u64(), u64(), text(3), text(), text(), text(20), text(4), text(3), i64(),
                 text(), i64(),  i64(), text()};
  }
  // Counters are zero half the time, covering both sides of the writer's rule that zero counters
  // are left out.
  Rank rank() { return Rank{text(), text(), text(), coin() ? 0 : i64(), coin() ? 0 : i64()}; }

  State state() {
    State s;
    s.creator = text();
    s.source = text();
    s.seen = u64();
    s.connected = coin();
    s.sequence = u64();
    for (std::size_t i = below(4); i > 0; --i) s.events.push_back(event());
    for (std::size_t i = below(3); i > 0; --i) s.chat_events.push_back(event());
    for (std::size_t i = below(3); i > 0; --i) s.gift_events.push_back(event());
    s.totals = Totals{i64(), i64(), i64(), i64()};
    for (std::size_t i = below(4); i > 0; --i) s.ranking.emplace_back(text(), rank());
    for (std::size_t i = below(5); i > 0; --i) s.ids.push_back(text());
    Runtime& r = s.runtime;
    r.battle = Battle{i64(), i64(), u64(), text(2)};
    r.wins = i64();
    r.jar = i64();
    r.custom = i64();
    r.match = Match{coin(), coin(), {}};
    for (std::size_t i = below(3); i > 0; --i) r.match.ranking.push_back(rank());
    r.timer = Timer{u64(), u64()};
    for (std::size_t i = below(3); i > 0; --i) r.likes.push_back(rank());
    for (std::size_t i = below(3); i > 0; --i) r.actions.push_back(field());
    // The JSON-valued wheel is either null or an object whose array holds a null, which must come
    // back as held.
    r.wheel = coin() ? Json(nullptr) : Json::object({{"timestamp", u64()}, {"labels", Json::array({text(), nullptr})}});
    r.next_action = u64();
    s.interactions = coin() ? Json(nullptr) : Json::object({{"poll", field()}, {"goal", nullptr}});
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// For each of 400 configs, the normalised form must survive dump and strict parse unchanged, and
// normalising it again must change nothing. It must also hold all 18 widgets, however many the
// input had.
TEST(RoundTrip, NormalisedConfigurationsSurviveSerialisation) {
  Gen gen(20240601);
  for (int i = 0; i < 400; ++i) {
    const Json input = gen.config();
    const Json normalized = normalize_overlay_config(input);
    auto reread = parse_json_strict(dump_json(normalized));
    ASSERT_TRUE(reread.has_value());
    ASSERT_EQ(normalize_overlay_config(*reread), normalized) << dump_json(input);
    ASSERT_EQ(*reread, normalized);
    ASSERT_EQ(normalized["widgets"].size(), 18u);
  }
}

// Reading what was written must give an equal state, and writing that state again must give the
// same bytes, so the text form is deterministic.
TEST(RoundTrip, StatesSurviveWriteAndRead) {
  Gen gen(7);
  for (int i = 0; i < 400; ++i) {
    const State state = gen.state();
    const std::string text = write_overlay_state(state);
    auto read = read_overlay_state(text);
    ASSERT_TRUE(read.has_value()) << read.error().message << "\n" << text;
    ASSERT_EQ(*read, state) << text;
    ASSERT_EQ(write_overlay_state(*read), text);
  }
}

// Drives 60 rounds of 40 random events through ingest_live_snapshot, with the clock 1000 later
// each round. After every round the live state must round-trip through the text form and stay
// within its limits.
TEST(RoundTrip, IngestedStatesSurviveWriteAndRead) {
  Gen gen(99);
  const Json config = testing_support::config_with(R"({
    "my-actions": {"actions": [{"label": "a", "trigger": "gift", "goalDelta": 5}, {"label": "c", "trigger": "chat"}]},
    "wheel-of-actions": {"trigger": "like", "actions": [{"label": "w"}]},
    "gift-battle": {"leftGift": "1", "rightGift": "2", "target": 50, "autoRound": true}})");
  static const char* kinds[] = {"chat", "gift", "like", "share", "follow", "member", "repost", "envelope", "bad"};
  State state = new_overlay_state(config, 1000);
  testing_support::ScriptedDraw draw;
  std::uint64_t now = 1000;
  for (int round = 0; round < 60; ++round) {
    Json events = Json::array();
    for (int i = 0; i < 40; ++i) {
      // Ids come from only 3000 values across 2400 events, so repeated ids are all but certain.
      // coins, repeat and likeCount take any field() value, including strings and out-of-range
      // numbers.
      Json e = {{"id", std::to_string(gen.below(3000))}, {"kind", kinds[gen.below(std::size(kinds))]},
                {"name", gen.text()}, {"uniqueId", gen.text(2)}, {"giftId", std::to_string(gen.below(3))},
                {"coins", gen.field()}, {"repeat", gen.field()}, {"likeCount", gen.field()}, {"text", gen.text()}};
      if (gen.coin()) e["avatar"] = "https://cdn.example/" + std::to_string(gen.below(10)) + gen.text(3);
      events.push_back(e);
    }
    Json body = {{"source", "s"}, {"creator", "c"}, {"connected", true}, {"events", events}};
    now += 1000;
    // Every body comes from the same connected source "s", and each ingest must report success.
    ASSERT_TRUE(ingest_live_snapshot(state, body, config, now, draw.draw()));
    auto read = read_overlay_state(write_overlay_state(state));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, state);
    // Bounds hold throughout.
    ASSERT_LE(state.ids.size(), kRememberedIds);
    ASSERT_LE(state.events.size(), kEventListLimit);
    ASSERT_LE(state.runtime.actions.size(), kActionQueueLimit);
  }
}

}  // namespace
}  // namespace velmora::overlay
