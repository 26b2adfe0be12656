/*
 * Exercises the overlay engine's state and action layer. new_overlay_state builds a State from a
 * normalized config and a clock value. apply_overlay_action changes that State for one control
 * request and returns a reply, or no value when it refuses. public_snapshot renders what may be
 * published. Each test passes an explicit time such as kNow, so every timestamp is predictable,
 * and refusals are checked by comparing the whole State with a copy. Wheel spins take an injected
 * draw function: ScriptedDraw fixes the chosen segment, while system_wheel_draw is only checked
 * for range.
 */
#include "native/overlay/engine/actions.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/engine_test_support.hpp"

namespace velmora::overlay {
namespace {

using testing_support::config_with;
using testing_support::ScriptedDraw;

using testing_support::kNow;

// Parses request text as JSON. Json::parse throws on malformed text, so each body must be valid
// JSON even when the action inside it is meant to be refused.
Json body(const char* text) { return Json::parse(text); }

// A fresh state has a stopped timer holding seconds times 1000 (90 s gives 90000 ms), with ends_at
// 0 marking it as not running. seen is the creation time, and wheel and interactions start as JSON
// null.
TEST(NewOverlayState, StartsFromTheConfiguredTimer) {
  const State s = new_overlay_state(config_with(R"({"timer":{"seconds":90}})"), kNow);
  EXPECT_EQ(s.source, "controls");
  EXPECT_EQ(s.seen, kNow);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.sequence, 0u);
  EXPECT_EQ(s.runtime.battle.round, 1u);
  EXPECT_EQ(s.runtime.timer.remaining, 90000u);
  EXPECT_EQ(s.runtime.timer.ends_at, 0u);
  EXPECT_TRUE(s.runtime.wheel.is_null());
  EXPECT_TRUE(s.interactions.is_null());
}

// Only an unsigned integer seconds value is used. 12.0, -1 and the string "12" all fall back to
// 300000 ms, the same value a default or null config gives. The UINT64_MAX case shows the
// conversion to milliseconds saturates instead of wrapping.
TEST(WidgetTimerMs, OnlyUnsignedIntegersCount) {
  EXPECT_EQ(widget_timer_ms(normalize_overlay_config(nullptr)), 300000u);
  EXPECT_EQ(widget_timer_ms(Json::parse(R"({"widgets":{"timer":{"seconds":12}}})")), 12000u);
  EXPECT_EQ(widget_timer_ms(Json::parse(R"({"widgets":{"timer":{"seconds":12.0}}})")), 300000u);
  EXPECT_EQ(widget_timer_ms(Json::parse(R"({"widgets":{"timer":{"seconds":-1}}})")), 300000u);
  EXPECT_EQ(widget_timer_ms(Json::parse(R"({"widgets":{"timer":{"seconds":"12"}}})")), 300000u);
  EXPECT_EQ(widget_timer_ms(Json::parse(R"({"widgets":{"timer":{"seconds":18446744073709551615}}})")),
            UINT64_MAX);
  EXPECT_EQ(widget_timer_ms(nullptr), 300000u);
}

// The timer counts as stopped while ends_at is 0. Start sets ends_at to now plus remaining. Pause
// stores ends_at minus now back into remaining: kNow + 10000 paused at kNow + 4000 leaves 6000.
TEST(ApplyOverlayAction, TimerMovesBetweenStoppedAndRunning) {
  const Json config = config_with(R"({"timer":{"seconds":90}})");
  State s = new_overlay_state(config, kNow);
  s.runtime.timer.remaining = 10000;
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-start"})"), config, kNow));
  EXPECT_EQ(s.runtime.timer.ends_at, kNow + 10000);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-start"})"), config, kNow + 500));
  EXPECT_EQ(s.runtime.timer.ends_at, kNow + 10000);  // running timer left alone

  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-pause"})"), config, kNow + 4000));
  EXPECT_EQ(s.runtime.timer.remaining, 6000u);
  EXPECT_EQ(s.runtime.timer.ends_at, 0u);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-pause"})"), config, kNow + 5000));
  EXPECT_EQ(s.runtime.timer.remaining, 6000u);  // stopped timer left alone

  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-start"})"), config, kNow));
  // Pausing 1 ms after a 6000 ms run has expired gives 0 remaining, not an underflowed value.
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-pause"})"), config, kNow + 6001));
  EXPECT_EQ(s.runtime.timer.remaining, 0u);

  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-start"})"), config, kNow));
  // Reset restores the configured 90 s and stops the timer, even while it is running.
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"timer-reset"})"), config, kNow));
  EXPECT_EQ(s.runtime.timer.remaining, 90000u);
  EXPECT_EQ(s.runtime.timer.ends_at, 0u);
}

// One parameterized counter case: the request body, the counter value set before the action, and
// the value expected after it.
struct CounterCase {
  const char* body;
  std::int64_t before;
  std::int64_t after;
};
// Text form of a counter case, which is its request body; each parameter struct in these tests has
// a case_text overload of this shape.
std::string case_text(const CounterCase& c) { return c.body; }


class WinsAddTest : public ::testing::TestWithParam<CounterCase> {};
// wins-add moves wins one step in the direction of value's sign, not by its size: -3 from 5 gives
// 4. A value of 0 or 0.4 leaves wins unchanged, while -0.5 steps down. A trimmed numeric string
// counts. An unusable value ("abc", "inf", null or absent) counts as +1. Wins stay within 0 and
// 10000000.
TEST_P(WinsAddTest, MovesByTheSignOfValue) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  s.runtime.wins = GetParam().before;
  ASSERT_TRUE(apply_overlay_action(s, body(GetParam().body), config, kNow));
  EXPECT_EQ(s.runtime.wins, GetParam().after) << GetParam().body;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WinsAddTest,
    ::testing::Values(CounterCase{R"({"action":"wins-add","value":-3})", 5, 4},
                    CounterCase{R"({"action":"wins-add","value":0})", 5, 5},
                    CounterCase{R"({"action":"wins-add","value":0.4})", 5, 5},
                    CounterCase{R"({"action":"wins-add","value":-0.5})", 5, 4},
                    CounterCase{R"({"action":"wins-add","value":"abc"})", 5, 6},
                    CounterCase{R"({"action":"wins-add","value":" -7 "})", 5, 4},
                    CounterCase{R"({"action":"wins-add","value":"inf"})", 5, 6},
                    CounterCase{R"({"action":"wins-add","value":null})", 5, 6},
                    CounterCase{R"({"action":"wins-add"})", 5, 6},
                    CounterCase{R"({"action":"wins-add","value":100})", 10000000, 10000000},
                    CounterCase{R"({"action":"wins-add","value":-1})", 0, 0},
                    CounterCase{R"({"action":"wins-reset"})", 77, 0}),
    testing_support::CaseName());

class GoalAddTest : public ::testing::TestWithParam<CounterCase> {};
// goal-add limits the value to ±100000, adds it, then keeps custom within 0 and 10000000. So
// 250000 from 0 gives 100000, -50 from 20 stops at 0, "12.5" rounds to 13, and a missing value
// adds 1. A custom already above the cap, 10050000, is pulled down to 10000000 even by -1.
TEST_P(GoalAddTest, AddsClampedValueWithinBounds) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  s.runtime.custom = GetParam().before;
  ASSERT_TRUE(apply_overlay_action(s, body(GetParam().body), config, kNow));
  EXPECT_EQ(s.runtime.custom, GetParam().after) << GetParam().body;
}
INSTANTIATE_TEST_SUITE_P(Cases, GoalAddTest,
                         ::testing::Values(CounterCase{R"({"action":"goal-add","value":250000})", 0, 100000},
                                         CounterCase{R"({"action":"goal-add","value":-50})", 20, 0},
                                         CounterCase{R"({"action":"goal-add"})", 20, 21},
                                         CounterCase{R"({"action":"goal-add","value":"12.5"})", 0, 13},
                                         CounterCase{R"({"action":"goal-add","value":5})", 9999999, 10000000},
                                         CounterCase{R"({"action":"goal-add","value":-1})", 10050000, 10000000},
                                         CounterCase{R"({"action":"goal-reset"})", 42, 0}),
    testing_support::CaseName());

// One state carrying ranking, jar, likes, match ranking and battle data is walked through the
// reset and match-control actions in turn.
TEST(ApplyOverlayAction, ResetsAndMatchControl) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  s.ranking.emplace_back("v", Rank{"", "n", "", 0, 5});
  s.runtime.jar = 40;
  s.runtime.likes.push_back(Rank{"k", "", "", 3, 0});
  s.runtime.match.ranking.push_back(Rank{"k", "", "", 0, 9});
  s.runtime.battle = Battle{7, 9, 3, "right"};

  // match-end stops the match but keeps its ranking. Only match-start clears the ranking, and
  // match-reset returns the whole Match to its default value.
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"match-end"})"), config, kNow));
  EXPECT_FALSE(s.runtime.match.active);
  EXPECT_TRUE(s.runtime.match.ended);
  EXPECT_EQ(s.runtime.match.ranking.size(), 1u);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"match-start"})"), config, kNow));
  EXPECT_TRUE(s.runtime.match.active);
  EXPECT_FALSE(s.runtime.match.ended);
  EXPECT_TRUE(s.runtime.match.ranking.empty());
  s.runtime.match.ranking.push_back(Rank{"k", "", "", 0, 9});
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"match-reset"})"), config, kNow));
  EXPECT_EQ(s.runtime.match, Match{});

  // battle-reset zeroes the first two members and the text of Battle, but moves its third member
  // from 3 to 4 rather than to zero.
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"battle-reset"})"), config, kNow));
  EXPECT_EQ(s.runtime.battle, (Battle{0, 0, 4, ""}));
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"jar-reset"})"), config, kNow));
  EXPECT_EQ(s.runtime.jar, 0);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"likes-reset"})"), config, kNow));
  EXPECT_TRUE(s.runtime.likes.empty());
  const std::uint64_t seen = s.seen;
  // The reply carries exactly two keys: serverTime, taken from the time argument (kNow + 9), and
  // the runtime as rendered by runtime_value.
  const auto reply = apply_overlay_action(s, body(R"({"action":"ranking-reset"})"), config, kNow + 9);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(s.ranking.empty());
  // Control actions never claim or refresh the state.
  EXPECT_EQ(s.seen, seen);
  EXPECT_EQ(s.source, "controls");
  EXPECT_EQ((*reply)["serverTime"], kNow + 9);
  EXPECT_EQ((*reply)["runtime"], runtime_value(s.runtime));
  EXPECT_EQ(reply->size(), 2u);
}

// Action names must match exactly and case-sensitively. Casing, trailing spaces, prefixes, plurals
// and unknown names such as timer-stop are refused, as are non-string, missing and non-object
// actions. The default config has no wheel segments and no actions, so wheel-spin and action-test
// at index 0 are refused too. A refusal returns no value and leaves the State equal to its copy.
class UnavailableActionTest : public ::testing::TestWithParam<const char*> {};
TEST_P(UnavailableActionTest, IsRefusedWithoutChange) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  s.ranking.emplace_back("v", Rank{});
  const State before = s;
  EXPECT_FALSE(apply_overlay_action(s, body(GetParam()), config, kNow).has_value()) << GetParam();
  EXPECT_EQ(s, before);
}
INSTANTIATE_TEST_SUITE_P(Cases, UnavailableActionTest,
                         ::testing::Values(R"({"action":"RANKING-RESET"})", R"({"action":"ranking-reset "})",
                                         R"({"action":"jar-res"})", R"({"action":"ranking-resets"})",
                                         R"({"action":"timer-stop"})", R"({"action":""})", R"({"action":5})",
                                         R"({"action":null})", R"({})", R"([])", R"("ranking-reset")",
                                         R"({"action":"wheel-spin"})", R"({"action":"action-test","index":0})"),
    testing_support::CaseName());

// Builds a normalized config whose wheel-of-actions has segments seg0, seg1 and so on, with
// goalDelta 10, 20 and so on. When with_labels is false, segment 1's label is then erased from the
// already normalized config, which needs at least two segments.
Json wheel_config(int segments, bool with_labels = true) {
  Json actions = Json::array();
  for (int i = 0; i < segments; ++i) {
    Json a = {{"label", "seg" + std::to_string(i)}, {"goalDelta", 10 * (i + 1)}, {"sound", ""}};
    actions.push_back(a);
  }
  Json config = normalize_overlay_config(Json{{"widgets", {{"wheel-of-actions", {{"actions", actions}}}}}});
  if (!with_labels) config["widgets"]["wheel-of-actions"]["actions"][1].erase("label");
  return config;
}

TEST(WheelSpin, SpinsQueuesTheSegmentAndStaysBusyForSixSeconds) {
  Json config = wheel_config(3, false);
  // The scripted draw hands out 2, then 1, then 0, one value per call, and records each segment
  // count it is asked for.
  ScriptedDraw draw{{2, 1, 0}};
  State s = new_overlay_state(config, kNow);
  auto reply = apply_overlay_action(s, body(R"({"action":"wheel-spin"})"), config, kNow, draw.draw());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(draw.asked, std::vector<std::uint64_t>{3});
  // The wheel record holds the drawn index, every segment label with null for the missing one, the
  // chosen label and an id of 1. Its action is queued with a timestamp 6000 ms after the spin and
  // no labels list. custom gains seg2's goalDelta of 30.
  const Json& wheel = s.runtime.wheel;
  EXPECT_EQ(wheel["timestamp"], kNow);
  EXPECT_EQ(wheel["index"], 2);
  EXPECT_EQ(wheel["labels"], Json::parse(R"(["seg0",null,"seg2"])"));
  EXPECT_EQ(wheel["origin"], "wheel-of-actions");
  EXPECT_EQ(wheel["label"], "seg2");
  EXPECT_EQ(wheel["id"], 1);
  ASSERT_EQ(s.runtime.actions.size(), 1u);
  EXPECT_EQ(s.runtime.actions[0]["timestamp"], kNow + 6000);
  EXPECT_FALSE(s.runtime.actions[0].contains("labels"));
  EXPECT_EQ(s.runtime.custom, 30);
  EXPECT_EQ((*reply)["runtime"]["wheel"], wheel);

  // The wheel stays busy for 6000 ms: a spin at kNow + 5999 is refused, and one at kNow + 6000
  // goes ahead.
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"wheel-spin"})"), config, kNow + 5999, draw.draw()));
  EXPECT_EQ(draw.asked.size(), 1u);  // refused before drawing
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"wheel-spin"})"), config, kNow + 6000, draw.draw()));
  EXPECT_EQ(s.runtime.wheel["index"], 1);
  // Segment 1 lost its label, so this spin records a null label, and the id counts on to 2.
  EXPECT_TRUE(s.runtime.wheel["label"].is_null());
  EXPECT_EQ(s.runtime.wheel["id"], 2);
}

// spin_wheel is called directly with the wheel-of-actions settings and a null event. A failed
// draw, zero segments, or an actions value that is not an array each refuse the spin, and together
// they leave the state equal to its copy.
TEST(WheelSpin, RefusalsChangeNothing) {
  ScriptedDraw draw{{std::nullopt}};
  State s = new_overlay_state(wheel_config(2), kNow);
  const State before = s;
  // The random source failed.
  EXPECT_FALSE(spin_wheel(s.runtime, widget_settings(wheel_config(2), "wheel-of-actions"), nullptr, kNow, draw.draw()));
  // No segments.
  EXPECT_FALSE(spin_wheel(s.runtime, widget_settings(wheel_config(0), "wheel-of-actions"), nullptr, kNow, draw.draw()));
  EXPECT_FALSE(spin_wheel(s.runtime, Json::parse(R"({"actions":"x"})"), nullptr, kNow, draw.draw()));
  EXPECT_EQ(s, before);
  // A last spin stamped in the future counts as just now.
  s.runtime.wheel = Json{{"timestamp", kNow + 100000}};
  // A stamp 100000 ms ahead is treated as now, so the six-second wait has not passed yet.
  EXPECT_FALSE(spin_wheel(s.runtime, widget_settings(wheel_config(2), "wheel-of-actions"), nullptr, kNow, draw.draw()));
  // A timestamp that is not an unsigned integer does not block.
  s.runtime.wheel = Json{{"timestamp", "soon"}};
  EXPECT_TRUE(spin_wheel(s.runtime, widget_settings(wheel_config(2), "wheel-of-actions"), nullptr, kNow, draw.draw()));
}

// system_wheel_draw returns the real draw function. For each segment count, 50 draws all succeed
// and stay below n, including n of 1, where only 0 fits.
TEST(WheelSpin, SystemGeneratorStaysInRange) {
  for (std::uint64_t n : {1u, 2u, 7u, 12u}) {
    for (int i = 0; i < 50; ++i) {
      auto v = system_wheel_draw()(n);
      ASSERT_TRUE(v.has_value());
      EXPECT_LT(*v, n);
    }
  }
}

// run_overlay_action appends the action it returns to rt.actions, with ids counting from 1. The
// rule's sound builtin:own replaces the event's builtin:boom, while the rule's empty giftId lets
// the event's 77 through. The label comes from the rule and the name from the event.
TEST(RunOverlayAction, BuildsTheActionAndKeepsTheLastTwentyFive) {
  Runtime rt;
  Event e;
  e.name = "viewer";
  e.gift_id = "77";
  e.sound = "builtin:boom";
  const Json rule = Json::parse(R"({"label":"Hi","giftId":"","sound":"builtin:own","goalDelta":-5})");
  rt.custom = 3;
  // custom 3 plus goalDelta -5 would give -2.
  const Json a = run_overlay_action(rt, rule, &e, 123, "my-actions");
  EXPECT_EQ(a, Json::parse(R"({"id":1,"timestamp":123,"label":"Hi","gift":"77","sound":"builtin:own",
                               "name":"viewer","origin":"my-actions"})"));
  EXPECT_EQ(rt.custom, 0);  // never below zero

  // With no event and no label, the text fields become empty strings and label becomes null. A
  // fractional goalDelta of 1.5 leaves custom at 0.
  const Json bare = run_overlay_action(rt, Json::parse(R"({"goalDelta":1.5})"), nullptr, 5, "wheel-of-actions");
  EXPECT_EQ(bare, Json::parse(R"({"id":2,"timestamp":5,"label":null,"gift":"","sound":"","name":"",
                                  "origin":"wheel-of-actions"})"));
  EXPECT_EQ(rt.custom, 0);

  // 24 more actions make 26 in all. Only the newest 25 are kept, so id 1 is dropped from the front
  // and ids 2 to 26 remain, with next_action holding the last id issued.
  for (int i = 0; i < 24; ++i) run_overlay_action(rt, rule, nullptr, 1, "my-actions");
  ASSERT_EQ(rt.actions.size(), 25u);
  EXPECT_EQ(rt.actions.front()["id"], 2);
  EXPECT_EQ(rt.actions.back()["id"], 26);
  EXPECT_EQ(rt.next_action, 26u);
}

// Unlike goal-add, an action's goalDelta may push custom past 10000000 (9950000 + 100000 =
// 10050000). The sum stops at INT64_MAX instead of overflowing, even for a delta of 2^63, which
// does not fit in int64.
TEST(RunOverlayAction, GoalDeltaHasNoUpperBoundButSaturates) {
  Runtime rt;
  rt.custom = 9950000;
  run_overlay_action(rt, Json::parse(R"({"goalDelta":100000})"), nullptr, 1, "my-actions");
  EXPECT_EQ(rt.custom, 10050000);
  rt.custom = INT64_MAX - 1;
  run_overlay_action(rt, Json::parse(R"({"goalDelta":100000})"), nullptr, 1, "my-actions");
  EXPECT_EQ(rt.custom, INT64_MAX);
  run_overlay_action(rt, Json::parse(R"({"goalDelta":9223372036854775808})"), nullptr, 1, "my-actions");
  EXPECT_EQ(rt.custom, INT64_MAX);
}

// action-test runs the my-actions rule at index, with origin my-actions and the current time
// rather than a delayed stamp. The string "0.4" selects index 0. Index 12 (one past the last of
// 12), 1e9, "x", a missing index and -1 are all refused.
TEST(ApplyOverlayAction, ActionTestRunsTheIndexedRule) {
  Json actions = Json::array();
  for (int i = 0; i < 12; ++i) actions.push_back({{"label", "a" + std::to_string(i)}});
  const Json config = normalize_overlay_config(Json{{"widgets", {{"my-actions", {{"actions", actions}}}}}});
  State s = new_overlay_state(config, kNow);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"action-test","index":11})"), config, kNow));
  EXPECT_EQ(s.runtime.actions.back()["label"], "a11");
  EXPECT_EQ(s.runtime.actions.back()["origin"], "my-actions");
  EXPECT_EQ(s.runtime.actions.back()["timestamp"], kNow);
  ASSERT_TRUE(apply_overlay_action(s, body(R"({"action":"action-test","index":"0.4"})"), config, kNow));
  EXPECT_EQ(s.runtime.actions.back()["label"], "a0");
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test","index":12})"), config, kNow));
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test","index":1e9})"), config, kNow));
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test","index":"x"})"), config, kNow));
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test"})"), config, kNow));
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test","index":-1})"), config, kNow));
  // Index 1 is valid against the earlier config but not against this one, which has a single
  // action, so the config passed with each call decides the range. Only the two accepted runs
  // added actions.
  const Json short_config = config_with(R"({"my-actions":{"actions":[{"label":"only"}]}})");
  EXPECT_FALSE(apply_overlay_action(s, body(R"({"action":"action-test","index":1})"), short_config, kNow));
  EXPECT_EQ(s.runtime.actions.size(), 2u);
}

// public_snapshot publishes at most 20 rows of each ranking, sorted by descending coins or likes,
// with ties kept in stored order. With coins i % 10, coins 9 gives n9, n19 and n29. After six full
// groups of three (coins 9 down to 4), the 20th row is n13, the second row with coins 3.
TEST(PublicSnapshot, SortsAndCutsRankingsStably) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  // 30 viewers: coins cycle 0..9 so ties appear; the order of first gift breaks them.
  for (int i = 0; i < 30; ++i) {
    s.ranking.emplace_back("v" + std::to_string(i), Rank{"", "n" + std::to_string(i), "", 0, i % 10});
    s.runtime.likes.push_back(Rank{"l" + std::to_string(i), "", "", i % 5, 0});
    s.runtime.match.ranking.push_back(Rank{"m" + std::to_string(i), "", "", 0, 30 - i});
  }
  const Json snap = public_snapshot(s, config, kNow);
  const Json& ranking = snap["ranking"];
  ASSERT_EQ(ranking.size(), 20u);
  EXPECT_EQ(ranking[0]["name"], "n9");
  EXPECT_EQ(ranking[1]["name"], "n19");
  EXPECT_EQ(ranking[2]["name"], "n29");
  EXPECT_EQ(ranking[3]["name"], "n8");
  EXPECT_EQ(ranking[19]["name"], "n13");
  // The published key is Rank's own first member, empty here, not the viewer key such as v9 that
  // the row is stored under.
  EXPECT_EQ(ranking[0]["key"], "");
  const Json& likes = snap["runtime"]["likes"];
  ASSERT_EQ(likes.size(), 20u);
  // Likes i % 5 give six rows with 4 likes, l4 through l29, before l3.
  EXPECT_EQ(likes[0]["key"], "l4");
  EXPECT_EQ(likes[5]["key"], "l29");
  EXPECT_EQ(likes[6]["key"], "l3");
  const Json& match = snap["runtime"]["match"]["ranking"];
  ASSERT_EQ(match.size(), 20u);
  // Match coins 30 - i already descend, so the first 20 stored rows come out unchanged.
  EXPECT_EQ(match[0]["key"], "m0");
  EXPECT_EQ(match[19]["key"], "m19");
  // The stored order is untouched.
  EXPECT_EQ(s.ranking[0].first, "v0");
}

// The fixed seed 5 makes the data repeatable. With 2000 rows and only three or four distinct
// values, ties are heavy, and the top 20 rows must equal the first 20 of a full std::stable_sort,
// ties included.
TEST(PublicSnapshot, TopRowsMatchAFullStableSortOnLargeTiedLists) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "v" + std::to_string(i);
    s.ranking.emplace_back(key, Rank{"", key, "", 0, static_cast<std::int64_t>(rng() % 4)});
    s.runtime.likes.push_back(Rank{key, "", "", static_cast<std::int64_t>(rng() % 3), 0});
  }
  std::vector<Rank> by_coins;
  for (const auto& pair : s.ranking) by_coins.push_back(pair.second);
  std::stable_sort(by_coins.begin(), by_coins.end(), [](const Rank& a, const Rank& b) { return a.coins > b.coins; });
  std::vector<Rank> by_likes = s.runtime.likes;
  std::stable_sort(by_likes.begin(), by_likes.end(), [](const Rank& a, const Rank& b) { return a.likes > b.likes; });
  const Json snap = public_snapshot(s, config, kNow);
  ASSERT_EQ(snap["ranking"].size(), 20u);
  ASSERT_EQ(snap["runtime"]["likes"].size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(snap["ranking"][i], rank_value(by_coins[i])) << i;
    EXPECT_EQ(snap["runtime"]["likes"][i], rank_value(by_likes[i])) << i;
  }
  // Fewer rows than the cut are all listed.
  s.runtime.likes.resize(3);
  EXPECT_EQ(public_snapshot(s, config, kNow)["runtime"]["likes"].size(), 3u);
}

// The snapshot has exactly these eleven keys in byte order, and the id stored in ids is absent
// from its dumped text. connected is true only while s.connected is set and less than 15000 ms
// have passed since seen: kNow + 14999 is connected, and kNow + 15000 is not. A seen stamp ahead
// of now still counts as connected.
TEST(PublicSnapshot, PublishesOnlyThePublicFields) {
  const Json config = normalize_overlay_config(nullptr);
  State s = new_overlay_state(config, kNow);
  s.creator = "creator";
  s.connected = true;
  s.ids = {"secret-id"};
  Event e;
  e.id = "x";
  s.events.push_back(e);
  s.interactions = Json{{"poll", nullptr}, {"goal", nullptr}, {"request", nullptr}};
  const Json snap = public_snapshot(s, config, kNow + 14999);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snap.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chatEvents", "config", "connected", "creator", "events", "giftEvents",
                                            "interactions", "ranking", "runtime", "serverTime", "totals"}));
  EXPECT_EQ(snap["config"], config);
  EXPECT_TRUE(snap["connected"].get<bool>());
  EXPECT_EQ(snap["events"][0], event_value(e));
  EXPECT_EQ(snap["interactions"], s.interactions);
  EXPECT_EQ(snap["serverTime"], kNow + 14999);
  EXPECT_EQ(dump_json(snap).find("secret-id"), std::string::npos);
  EXPECT_FALSE(public_snapshot(s, config, kNow + 15000)["connected"].get<bool>());
  EXPECT_TRUE(public_snapshot(s, config, kNow - 50000)["connected"].get<bool>());  // seen in the future
  s.connected = false;
  EXPECT_FALSE(public_snapshot(s, config, kNow)["connected"].get<bool>());
}

}  // namespace
}  // namespace velmora::overlay
