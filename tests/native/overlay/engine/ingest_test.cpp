/*
 * Exercises ingest_live_snapshot, which folds a posted live snapshot (source, connected flag,
 * creator, events, interaction panels) into an overlay State built by new_overlay_state from a
 * normalized config. A fixture keeps one config, one State and one ScriptedDraw across calls, so
 * each test drives a sequence of snapshots at chosen clock values and checks how owner
 * arbitration, resets, deduplication, bounded lists, totals, rankings, the gift battle and action
 * rules evolve. Table-driven suites cover avatar address rules, panel validation and
 * action_matches_event; free-standing tests call update_rank and check saturation and malformed
 * bodies or configs.
 */
#include "native/overlay/engine/ingest.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/engine_test_support.hpp"

namespace velmora::overlay {
namespace {

using testing_support::config_with;
using testing_support::ScriptedDraw;

using testing_support::kNow;

// Builds one event object; keys in extra are copied last, so they can add fields and would also
// overwrite id or kind.
Json event_json(const std::string& id, const std::string& kind, Json extra = Json::object()) {
  Json e = {{"id", id}, {"kind", kind}};
  for (auto& [key, value] : extra.items()) e[key] = value;
  return e;
}

// Passing nullptr as creator leaves the key out entirely, which the creator tests use to model a
// body without a creator.
Json post(const std::string& source, bool connected, Json events = Json::array(), const char* creator = "creator") {
  Json b = {{"source", source}, {"connected", connected}, {"events", std::move(events)}};
  if (creator) b["creator"] = creator;
  return b;
}

// Each test starts from the default normalized config and a state created at kNow; the same
// ScriptedDraw records every wheel draw across all ingest calls of one test.
class IngestTest : public ::testing::Test {
 protected:
  Json config = normalize_overlay_config(nullptr);
  State state = new_overlay_state(config, kNow);
  ScriptedDraw draw;

  // A new generator is taken from draw on every call, but it points back at the same draw, so the
  // playback position and the recorded segment counts carry over between snapshots.
  bool ingest(const Json& body, std::uint64_t now = kNow) {
    return ingest_live_snapshot(state, body, config, now, draw.draw());
  }
};

// With an empty state any sender is taken as owner, even a disconnected one, and seen is set to
// the call's clock.
TEST_F(IngestTest, FreshStateAcceptsAnySource) {
  EXPECT_TRUE(ingest(post("a", false)));
  EXPECT_EQ(state.source, "a");
  EXPECT_EQ(state.creator, "creator");
  EXPECT_EQ(state.seen, kNow);
  EXPECT_FALSE(state.connected);
  // Nothing counted yet, so another sender is still accepted.
  EXPECT_TRUE(ingest(post("b", false), kNow + 1));
  EXPECT_EQ(state.source, "b");
}

// Counting one follow gives owner "a" a non-zero sequence, which is what lets the later
// arbitration refuse other senders.
TEST_F(IngestTest, OwnerArbitration) {
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "follow")}))));
  ASSERT_EQ(state.sequence, 1u);
  // A copy is kept so rejected snapshots can be shown to leave every field untouched.
  const State owned = state;

  // The expectation here is that "b", posting as disconnected, is refused while "a" still owns and
  // is connected, even after more than 15,000 ms of silence.
  EXPECT_FALSE(ingest(post("b", false), kNow + 20000));
  // 14,999 ms since "a" was last seen is one short of the 15,000 ms a connected newcomer must
  // wait.
  EXPECT_FALSE(ingest(post("b", true), kNow + 14999));
  EXPECT_EQ(state, owned);  // rejected snapshots change nothing
  // The owner is always accepted, and its disconnected flag is stored, which opens the door for
  // another sender.
  EXPECT_TRUE(ingest(post("a", false), kNow + 100));  // the owner itself, even disconnected
  EXPECT_FALSE(state.connected);
  EXPECT_TRUE(ingest(post("b", true), kNow + 200));  // owner disconnected
  EXPECT_EQ(state.source, "b");
  EXPECT_TRUE(state.connected);

  // Now "b" owns it and is connected: "a" must wait 15,000 ms of silence.
  EXPECT_FALSE(ingest(post("a", true), kNow + 200 + 14999));
  // Silence is measured from the last accepted snapshot at kNow + 200, so kNow + 15200 is exactly
  // the 15,000 ms boundary and is accepted.
  EXPECT_TRUE(ingest(post("a", true), kNow + 200 + 15000));
  EXPECT_EQ(state.source, "a");
  EXPECT_FALSE(ingest(post("b", true), kNow + 200 + 15001));
  EXPECT_EQ(state.totals.follow, 1);
}

// seen lies 100,000 ms after the later call's clock; the expectation is that this negative gap
// counts as zero silence, so "b" is refused.
TEST_F(IngestTest, SeenInTheFutureCountsAsJustNow) {
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "share")})), kNow + 100000));
  EXPECT_FALSE(ingest(post("b", true), kNow));
}

// Silence is compared against one hour (3,600,000 ms): equal keeps the state, one millisecond more
// starts over.
TEST_F(IngestTest, StartsOverAfterAnHourOfSilence) {
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "gift", {{"coins", 5}, {"uniqueId", "u"}})}))));
  // This accepted call moves seen to kNow + 3600000, so the next gap is 3,600,001 ms and crosses
  // the bound.
  ASSERT_TRUE(ingest(post("a", true), kNow + 3600000));
  EXPECT_EQ(state.totals.coins, 5);  // exactly one hour keeps the state
  ASSERT_TRUE(ingest(post("a", true), kNow + 3600000 + 3600001));
  // After the reset the counters, ranking, event list, known ids and sequence are emptied and the
  // battle is back at round 1, while the snapshot itself still sets source and seen.
  EXPECT_EQ(state.totals, Totals{});
  EXPECT_TRUE(state.ranking.empty());
  EXPECT_TRUE(state.events.empty());
  EXPECT_TRUE(state.ids.empty());
  EXPECT_EQ(state.sequence, 0u);
  EXPECT_EQ(state.runtime.battle.round, 1u);
  EXPECT_EQ(state.source, "a");
  EXPECT_EQ(state.seen, kNow + 7200001);
}

// Going from "creator" to a missing creator resets the state; afterwards each event's own creator
// must match the stored one to be counted.
TEST_F(IngestTest, ChangedOrMissingCreatorStartsOver) {
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "follow")}))));
  // x1 names "creator", which no longer matches the stored empty creator, so only x2 (without a
  // creator field) is counted and becomes sequence 1.
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("x1", "follow", {{"creator", "creator"}}),
                                                  event_json("x2", "follow")}),
                          nullptr),
                     kNow + 1));
  EXPECT_EQ(state.creator, "");
  EXPECT_EQ(state.totals.follow, 1);  // reset, then only the event without a creator
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].id, "x2");
  EXPECT_EQ(state.events[0].sequence, 1u);

  // Changing from an empty stored creator to "other" does not reset; y matches "other" and z with
  // an empty creator is accepted too, giving 1 + 2 = 3 follows.
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("y", "follow", {{"creator", "other"}}),
                                                  event_json("z", "follow", {{"creator", ""}})}),
                          "other"),
                     kNow + 2));
  EXPECT_EQ(state.creator, "other");
  EXPECT_EQ(state.totals.follow, 3);  // an empty creator was not a change, so nothing reset
}

// The body's 70-character creator is stored as its first 64 characters, so an event repeating the
// full 70 characters no longer matches and is dropped.
TEST_F(IngestTest, CreatorIsCutToSixtyFourCharacters) {
  const std::string long_creator(70, 'c');
  Json b = post("a", true, Json::array({event_json("1", "follow", {{"creator", long_creator}})}), nullptr);
  b["creator"] = long_creator;
  ASSERT_TRUE(ingest(b));
  EXPECT_EQ(state.creator, std::string(64, 'c'));
  EXPECT_EQ(state.totals.follow, 0);  // the event's full creator differs from the cut one
}

// Repeated ids are counted once, both within one snapshot and across snapshots, and sequence only
// advances for counted events.
TEST_F(IngestTest, DuplicateIdsCountOnceAndTheIdRingForgetsTheOldest) {
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("dup", "follow"), event_json("dup", "follow")}))));
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("dup", "follow")}))));
  EXPECT_EQ(state.totals.follow, 1);
  EXPECT_EQ(state.sequence, 1u);

  // 20 batches of 100 distinct share ids add 2,000 new ids; with "dup" already stored the list
  // would reach 2,001, so the oldest entry, "dup", is dropped to keep 2,000.
  for (int batch = 0; batch < 20; ++batch) {
    Json events = Json::array();
    for (int i = 0; i < 100; ++i) events.push_back(event_json("id-" + std::to_string(batch * 100 + i), "share"));
    ASSERT_TRUE(ingest(post("a", true, events)));
  }
  EXPECT_EQ(state.ids.size(), 2000u);
  EXPECT_EQ(state.ids.front(), "id-0");  // "dup" was pushed out by the 2000th new id
  // "dup" is new again and counts, while "id-5" is still remembered and is skipped; the sequence
  // is 1 + 2000 + 1 = 2002 and "id-0" is pushed out to keep 2,000 ids.
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("dup", "follow"), event_json("id-5", "share")}))));
  EXPECT_EQ(state.totals.follow, 2);  // forgotten id counts again
  EXPECT_EQ(state.totals.share, 2000);
  EXPECT_EQ(state.ids.back(), "dup");
  EXPECT_EQ(state.sequence, 2002u);
  EXPECT_EQ(state.events.size(), 100u);
  EXPECT_EQ(state.events.back().sequence, 2002u);
}

// Skipped entries: an id of 101 characters, a numeric or missing id, a kind with different case,
// an unknown kind, a missing kind and a non-object; an empty string id is still accepted.
TEST_F(IngestTest, InvalidEntriesAreSkipped) {
  Json events = Json::array({
      event_json(std::string(101, 'i'), "follow"),
      Json{{"id", 5}, {"kind", "follow"}},
      Json{{"kind", "follow"}},
      event_json("k1", "Follow"),
      event_json("k2", "subscribe"),
      Json{{"id", "k3"}},
      "not-an-object",
      event_json("", "follow"),
  });
  std::string hundred_chars;
  // 100 two-byte characters make a 200-byte id that is kept, so the 100 limit on ids counts
  // characters rather than bytes.
  for (int i = 0; i < 100; ++i) hundred_chars += "ż";
  events.push_back(event_json(hundred_chars, "follow"));
  ASSERT_TRUE(ingest(post("a", true, events)));
  ASSERT_EQ(state.events.size(), 2u);
  EXPECT_EQ(state.events[0].id, "");
  EXPECT_EQ(state.events[1].id, hundred_chars);
}

// Each field has its own clamp: like_count defaults to 1, repeat is at least 1 and at most
// 1,000,000, coins are never negative, numeric strings are parsed, text fields are cut to a
// character limit, and sound is trimmed.
TEST_F(IngestTest, EventFieldsAreReadWithTheirRules) {
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += "é";
  Json events = Json::array({
      event_json("1", "like"),
      event_json("2", "gift", {{"repeat", 0}, {"coins", -5}, {"giftId", 5655}, {"sound", " builtin:boom "}}),
      event_json("3", "gift", {{"coins", "12.5"}, {"repeat", "1e9"}, {"giftId", "x1"}, {"name", long_name},
                               {"text", std::string(600, 't')}, {"giftName", std::string(120, 'g')},
                               {"uniqueId", "  padded  "}}),
  });
  ASSERT_TRUE(ingest(post("a", true, events), kNow + 3));
  ASSERT_EQ(state.events.size(), 3u);
  EXPECT_EQ(state.events[0].like_count, 1);
  EXPECT_EQ(state.totals.like, 1);
  EXPECT_EQ(state.events[1].repeat, 1);
  EXPECT_EQ(state.events[1].coins, 0);
  EXPECT_EQ(state.events[1].gift_id, "5655");
  EXPECT_EQ(state.events[1].sound, "builtin:boom");
  const Event& e = state.events[2];
  EXPECT_EQ(e.coins, 13);
  EXPECT_EQ(e.repeat, 1000000);
  EXPECT_EQ(e.gift_id, "");
  // 90 characters are cut to 80; each "é" is two bytes in UTF-8, hence 160 bytes.
  EXPECT_EQ(e.name.size(), 160u);  // 80 two-byte characters
  EXPECT_EQ(e.text.size(), 500u);
  EXPECT_EQ(e.gift_name.size(), 100u);
  EXPECT_EQ(e.unique_id, "  padded  ");  // cut, never trimmed
  EXPECT_EQ(e.timestamp, kNow + 3);
  EXPECT_EQ(e.sequence, 3u);
  EXPECT_EQ(state.totals.coins, 13);
  // The jar grows by the same coins as the totals: 0 from the clamped event plus 13.
  EXPECT_EQ(state.runtime.jar, 13);
}

// One avatar table row: the raw avatar sent with an event and the exact string expected in the
// stored event.
struct AvatarCase {
  const char* input;
  const char* stored;
};
// Lets CaseName label avatar cases by their input.
std::string case_text(const AvatarCase& c) { return c.input; }

class IngestAvatarTest : public ::testing::TestWithParam<AvatarCase> {};
// The expected values show the scheme must be lowercase "https" with a host; the host is
// lowercased and a bare host gains a trailing "/", while other schemes, an empty host or a space
// in the host store "".
TEST_P(IngestAvatarTest, KeepsOnlyHttpsAddressesInSerialisedForm) {
  const Json config = normalize_overlay_config(nullptr);
  State state = new_overlay_state(config, kNow);
  ASSERT_TRUE(ingest_live_snapshot(
      state, post("a", true, Json::array({event_json("1", "follow", {{"avatar", GetParam().input}})})), config, kNow));
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].avatar, GetParam().stored) << GetParam().input;
}
INSTANTIATE_TEST_SUITE_P(Cases, IngestAvatarTest,
                         ::testing::Values(AvatarCase{"https://p16.example.com/a.jpeg?x=1", "https://p16.example.com/a.jpeg?x=1"},
                                         AvatarCase{"https://CDN.Example.COM", "https://cdn.example.com/"},
                                         AvatarCase{"http://cdn.example.com/a.png", ""},
                                         AvatarCase{"HTTPS://cdn.example.com/a.png", ""},
                                         AvatarCase{"https://", ""}, AvatarCase{"https:/", ""},
                                         AvatarCase{"https://a b.com/", ""},
                                         AvatarCase{"javascript:alert(1)", ""}),
    testing_support::CaseName());

// The avatar limit is 1,000 bytes: the prefix plus filler make exactly 1,000 and 1,001 bytes, and
// a non-string avatar is also stored empty.
TEST_F(IngestTest, AvatarLengthBoundsAreBytes) {
  const std::string prefix = "https://a.example/";
  const std::string ok = prefix + std::string(1000 - prefix.size(), 'p');
  const std::string too_long = prefix + std::string(1001 - prefix.size(), 'p');
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "follow", {{"avatar", ok}}),
                                                  event_json("2", "follow", {{"avatar", too_long}}),
                                                  event_json("3", "follow", {{"avatar", 5}})}))));
  EXPECT_EQ(state.events[0].avatar, ok);
  EXPECT_EQ(state.events[1].avatar, "");
  EXPECT_EQ(state.events[2].avatar, "");
}

// Panel fields are normalized: a numeric poll id becomes "", negative endsAt becomes 0, at most
// five options are kept and numbered from 1, votes cap at 1,000,000 and default to 0.
TEST_F(IngestTest, InteractionPanels) {
  Json b = post("a", true);
  b["interactions"] = Json::parse(R"({
    "poll": {"id": 5, "question": "Which?", "status": "active", "endsAt": -3,
             "options": [{"label": "a", "votes": 3}, {"label": "b", "votes": "2e7"}, {"label": "c"},
                         {"label": "d"}, {"label": "e"}, {"label": "f"}]},
    "goal": {"id": "g", "title": "Goal", "active": true, "stage": 9, "progress": -1,
             "phases": [{"label": "one", "target": 0}, {"label": "two", "target": "5"}]},
    "request": {"id": "r", "status": "live", "kind": "Challenge", "viewer": "v", "text": "do it"}})");
  ASSERT_TRUE(ingest(b));
  const Json expected = Json::parse(R"({
    "poll": {"id": "", "question": "Which?", "status": "active", "endsAt": 0,
             "options": [{"id": 1, "label": "a", "votes": 3}, {"id": 2, "label": "b", "votes": 1000000},
                         {"id": 3, "label": "c", "votes": 0}, {"id": 4, "label": "d", "votes": 0},
                         {"id": 5, "label": "e", "votes": 0}]},
    "goal": {"id": "g", "title": "Goal", "active": true, "stage": 2, "progress": 0,
             "phases": [{"label": "one", "target": 1}, {"label": "two", "target": 5}]},
    "request": {"id": "r", "kind": "idea", "viewer": "v", "text": "do it", "status": "live"}})");
  EXPECT_EQ(state.interactions, expected);

  // A body without the key keeps the panels.
  ASSERT_TRUE(ingest(post("a", true)));
  EXPECT_EQ(state.interactions, expected);
  // An empty object replaces all three panels with null, while a null value makes the whole
  // interactions field null.
  b["interactions"] = Json::object();
  ASSERT_TRUE(ingest(b));
  EXPECT_EQ(state.interactions, Json::parse(R"({"poll":null,"goal":null,"request":null})"));
  b["interactions"] = nullptr;
  ASSERT_TRUE(ingest(b));
  EXPECT_TRUE(state.interactions.is_null());
}

// One panel row: a readable case name, the interactions JSON, the panel key to inspect and whether
// that panel should end up non-null.
struct PanelCase {
  const char* name;
  const char* interactions;
  const char* panel;
  bool built;
};
class PanelRuleTest : public ::testing::TestWithParam<PanelCase> {};
// A panel is built only when its required fields are valid: a poll needs a question and at least
// two labelled options, a goal a title and at least one phase, all labels being strings, and a
// request the exact status "live" and string text.
TEST_P(PanelRuleTest, BuildsOnlyCompletePanels) {
  const Json config = normalize_overlay_config(nullptr);
  State state = new_overlay_state(config, kNow);
  Json b = post("a", true);
  b["interactions"] = Json::parse(GetParam().interactions);
  ASSERT_TRUE(ingest_live_snapshot(state, b, config, kNow));
  EXPECT_EQ(!state.interactions[GetParam().panel].is_null(), GetParam().built) << GetParam().interactions;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PanelRuleTest,
    ::testing::Values(
        PanelCase{"poll_two", R"({"poll":{"question":"q","options":[{"label":"a"},{"label":"b"}]}})", "poll", true},
        PanelCase{"poll_one", R"({"poll":{"question":"q","options":[{"label":"a"}]}})", "poll", false},
        PanelCase{"poll_missing_label",
                  R"({"poll":{"question":"q","options":[{"label":"a"},{"votes":1},{"label":"c"}]}})", "poll", false},
        PanelCase{"poll_bad_sixth",
                  R"({"poll":{"question":"q","options":[{"label":"a"},{"label":"b"},{"label":"c"},{"label":"d"},)"
                  R"({"label":"e"},{"votes":1}]}})",
                  "poll", true},
        PanelCase{"poll_no_question", R"({"poll":{"options":[{"label":"a"},{"label":"b"}]}})", "poll", false},
        PanelCase{"poll_options_object", R"({"poll":{"question":"q","options":{}}})", "poll", false},
        PanelCase{"goal_one", R"({"goal":{"title":"t","phases":[{"label":"a"}]}})", "goal", true},
        PanelCase{"goal_none", R"({"goal":{"title":"t","phases":[]}})", "goal", false},
        PanelCase{"goal_bad_phase", R"({"goal":{"title":"t","phases":[{"label":"a"},{"label":1}]}})", "goal", false},
        PanelCase{"goal_no_title", R"({"goal":{"phases":[{"label":"a"}]}})", "goal", false},
        PanelCase{"request_live", R"({"request":{"status":"live","text":"t"}})", "request", true},
        PanelCase{"request_Live", R"({"request":{"status":"Live","text":"t"}})", "request", false},
        PanelCase{"request_no_text", R"({"request":{"status":"live"}})", "request", false},
        PanelCase{"request_text_number", R"({"request":{"status":"live","text":5}})", "request", false}),
    [](const ::testing::TestParamInfo<PanelCase>& info) { return std::string(info.param.name); });

// 200 events alternate gift (even n) and chat (odd n); each list keeps its last 100 entries, so
// the shared list starts at c100 while the chat list still holds all 100 chats from c1.
TEST_F(IngestTest, ListsKeepTheirLastHundred) {
  for (int batch = 0; batch < 2; ++batch) {
    Json events = Json::array();
    for (int i = 0; i < 100; ++i) {
      const int n = batch * 100 + i;
      events.push_back(event_json("c" + std::to_string(n), n % 2 ? "chat" : "gift", {{"coins", 1}}));
    }
    ASSERT_TRUE(ingest(post("a", true, events)));
  }
  EXPECT_EQ(state.events.size(), 100u);
  EXPECT_EQ(state.events.front().id, "c100");
  EXPECT_EQ(state.chat_events.size(), 100u);
  EXPECT_EQ(state.chat_events.front().id, "c1");
  EXPECT_EQ(state.gift_events.size(), 100u);
  EXPECT_EQ(state.gift_events.back().id, "c198");
  // Only the 100 gifts add coins; the chats carry coins too but are not counted.
  EXPECT_EQ(state.totals.coins, 100);
}

// Lists that are already too long are trimmed on the next ingest: 150 events drop to 100, and
// 2,100 ids plus one new id drop to 2,000.
TEST_F(IngestTest, OverlongStoredListsAreTrimmedToTheirBound) {
  for (int i = 0; i < 150; ++i) state.events.push_back(Event{});
  for (int i = 0; i < 2100; ++i) state.ids.push_back("old" + std::to_string(i));
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("new", "follow")}))));
  EXPECT_EQ(state.events.size(), 100u);
  EXPECT_EQ(state.ids.size(), 2000u);
  EXPECT_EQ(state.ids.back(), "new");
}

// Rows are keyed by uniqueId, then by name, then by the empty string; a later gift adds coins to
// an existing row without replacing its first name.
TEST_F(IngestTest, ViewerRankingSumsCoinsAndStopsAtTwoThousandRows) {
  Json events = Json::array({
      event_json("1", "gift", {{"uniqueId", "u1"}, {"name", "First"}, {"coins", 5}}),
      event_json("2", "gift", {{"uniqueId", "u1"}, {"name", "Renamed"}, {"coins", 7}}),
      event_json("3", "gift", {{"name", "NoId"}, {"coins", 2}}),
      event_json("4", "gift", {{"coins", 1}}),
  });
  ASSERT_TRUE(ingest(post("a", true, events)));
  ASSERT_EQ(state.ranking.size(), 3u);
  EXPECT_EQ(state.ranking[0].first, "u1");
  EXPECT_EQ(state.ranking[0].second.coins, 12);
  EXPECT_EQ(state.ranking[0].second.name, "First");  // not refreshed
  EXPECT_EQ(state.ranking[0].second.key, "");
  EXPECT_EQ(state.ranking[1].first, "NoId");
  EXPECT_EQ(state.ranking[2].first, "");  // neither id nor name

  while (state.ranking.size() < 2000) state.ranking.emplace_back("filler" + std::to_string(state.ranking.size()), Rank{});
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("5", "gift", {{"uniqueId", "late"}, {"coins", 9}})}))));
  EXPECT_EQ(state.ranking.size(), 2000u);
  EXPECT_EQ(state.totals.coins, 24);
  EXPECT_EQ(state.runtime.jar, 24);
  EXPECT_EQ(state.gift_events.back().id, "5");
}

// Like rows add likeCount (a missing count is 1, so 15 + 1 = 16) and take the newest name and
// avatar; events without a viewer key add to the total (15 + 1 + 4 = 20) but get no row.
TEST_F(IngestTest, LikesAndMatchRankings) {
  Json events = Json::array({
      event_json("1", "like", {{"uniqueId", "u"}, {"name", "A"}, {"likeCount", 15}}),
      event_json("2", "like", {{"uniqueId", "u"}, {"name", "B"}, {"avatar", "https://x.example/p.png"}}),
      event_json("3", "like", {{"likeCount", 4}}),  // no viewer key: not ranked, still counted
      event_json("4", "gift", {{"uniqueId", "g"}, {"coins", 3}}),
  });
  ASSERT_TRUE(ingest(post("a", true, events)));
  ASSERT_EQ(state.runtime.likes.size(), 1u);
  EXPECT_EQ(state.runtime.likes[0], (Rank{"u", "B", "https://x.example/p.png", 16, 0}));
  EXPECT_EQ(state.totals.like, 20);
  EXPECT_TRUE(state.runtime.match.ranking.empty());  // no match running

  // Gift coins reach the match ranking only while the match is active; the gift counted earlier is
  // not carried into it.
  state.runtime.match.active = true;
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("5", "gift", {{"uniqueId", "g"}, {"coins", 3}}),
                                                  event_json("6", "gift", {{"name", "n"}, {"coins", 2}})}))));
  ASSERT_EQ(state.runtime.match.ranking.size(), 2u);
  EXPECT_EQ(state.runtime.match.ranking[0], (Rank{"g", "", "", 0, 3}));
  EXPECT_EQ(state.runtime.match.ranking[1], (Rank{"n", "n", "", 0, 2}));
}

// update_rank refuses a new key once 2,000 rows exist but still updates an existing key, skips an
// event with neither unique id nor name, and saturates a coin sum at INT64_MAX.
TEST(UpdateRank, RefusesNewRowsAtTheBoundAndSkipsViewersWithoutKey) {
  std::vector<Rank> rows(2000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].key = "k" + std::to_string(i);
  Event e;
  e.unique_id = "new";
  e.coins = 4;
  update_rank(rows, e, RankField::coins);
  EXPECT_EQ(rows.size(), 2000u);
  e.unique_id = "k1999";
  e.name = "Name";
  update_rank(rows, e, RankField::coins);
  EXPECT_EQ(rows[1999].coins, 4);
  EXPECT_EQ(rows[1999].name, "Name");
  std::vector<Rank> empty;
  update_rank(empty, Event{}, RankField::likes);
  EXPECT_TRUE(empty.empty());
  Event big;
  big.unique_id = "b";
  big.coins = INT64_MAX;
  update_rank(empty, big, RankField::coins);
  update_rank(empty, big, RankField::coins);
  EXPECT_EQ(empty[0].coins, INT64_MAX);
}

// Adding 100 to INT64_MAX - 1, or to INT64_MAX, stops at INT64_MAX instead of wrapping.
TEST_F(IngestTest, CountersSaturate) {
  state.totals.coins = INT64_MAX - 1;
  state.runtime.jar = INT64_MAX - 1;
  state.totals.like = INT64_MAX;
  ASSERT_TRUE(ingest(post("a", true, Json::array({event_json("1", "gift", {{"coins", 100}}),
                                                  event_json("2", "like", {{"likeCount", 100}})}))));
  EXPECT_EQ(state.totals.coins, INT64_MAX);
  EXPECT_EQ(state.runtime.jar, INT64_MAX);
  EXPECT_EQ(state.totals.like, INT64_MAX);
}

// The same sequence is run with and without autoRound; each side sums the repeat counts of its
// gift id, and reaching the target of 6 names the winner.
TEST(GiftBattle, CountsRepeatsPerSideAndDecidesRounds) {
  for (bool auto_round : {false, true}) {
    Json config = config_with(R"({"gift-battle":{"leftGift":"11","rightGift":"22","target":6}})");
    config["widgets"]["gift-battle"]["autoRound"] = auto_round;
    State state = new_overlay_state(config, kNow);
    auto gift = [&](const std::string& id, const char* gift_id, int repeat) {
      ASSERT_TRUE(ingest_live_snapshot(
          state, post("a", true, Json::array({event_json(id, "gift", {{"giftId", gift_id}, {"repeat", repeat},
                                                                      {"coins", 999}})})),
          config, kNow));
    };
    gift("1", "11", 5);
    EXPECT_EQ(state.runtime.battle, (Battle{5, 0, 1, ""}));
    gift("2", "22", 2);
    gift("3", "33", 50);  // neither side
    gift("4", "11", 1);
    EXPECT_EQ(state.runtime.battle, (Battle{6, 2, 1, "left"}));
    // Once round 1 is decided, this gift is ignored without autoRound; with it, a new round 2
    // starts from zero and 9 right repeats reach the target.
    gift("5", "22", 9);
    if (auto_round) {
      EXPECT_EQ(state.runtime.battle, (Battle{0, 9, 2, "right"}));
    } else {
      EXPECT_EQ(state.runtime.battle, (Battle{6, 2, 1, "left"}));
    }
  }
}

// When both sides use the same gift id the repeats go to the left side; a non-integer target of
// 2.5 behaves as 100, so 99 repeats decide nothing and the 100th wins.
TEST(GiftBattle, SameGiftOnBothSidesCountsLeftAndOddTargetsMeanHundred) {
  Json config = config_with(R"({"gift-battle":{"leftGift":"11","rightGift":"11"}})");
  config["widgets"]["gift-battle"]["target"] = 2.5;
  State state = new_overlay_state(config, kNow);
  ASSERT_TRUE(ingest_live_snapshot(
      state, post("a", true, Json::array({event_json("1", "gift", {{"giftId", "11"}, {"repeat", 99}})})), config,
      kNow));
  EXPECT_EQ(state.runtime.battle, (Battle{99, 0, 1, ""}));
  ASSERT_TRUE(ingest_live_snapshot(
      state, post("a", true, Json::array({event_json("2", "gift", {{"giftId", "11"}, {"repeat", 1}})})), config,
      kNow));
  EXPECT_EQ(state.runtime.battle.winner, "left");
}

// One matching row: the rule JSON, the event's kind, gift id, coins, likes and text, and the
// expected answer.
struct MatchCase {
  const char* rule;
  const char* kind;
  const char* gift_id;
  std::int64_t coins;
  std::int64_t likes;
  const char* text;
  bool matches;
};
// Labels cases by rule and kind; CaseName adds the index so rows with the same rule and kind still
// get distinct names.
std::string case_text(const MatchCase& c) { return std::string(c.rule) + "/" + c.kind; }

class ActionMatchesTest : public ::testing::TestWithParam<MatchCase> {};
// Gift rules need coins at least the threshold; the cases are consistent with a threshold that is
// not a usable integer acting as 1, so coins 1 pass and coins 0 fail.
TEST_P(ActionMatchesTest, DecidesFromTriggerAndConditions) {
  const MatchCase& c = GetParam();
  Event e;
  e.kind = c.kind;
  e.gift_id = c.gift_id;
  e.coins = c.coins;
  e.like_count = c.likes;
  e.text = c.text;
  EXPECT_EQ(action_matches_event(Json::parse(c.rule), e), c.matches) << c.rule << " / " << c.kind;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionMatchesTest,
    ::testing::Values(
        MatchCase{R"({"trigger":"gift","threshold":10})", "gift", "1", 10, 1, "", true},
        MatchCase{R"({"trigger":"gift","threshold":10})", "gift", "1", 9, 1, "", false},
        MatchCase{R"({"trigger":"gift","threshold":10.0})", "gift", "1", 1, 1, "", true},
        MatchCase{R"({"trigger":"gift","threshold":"10"})", "gift", "1", 0, 1, "", false},
        MatchCase{R"({"trigger":"gift"})", "gift", "1", 0, 1, "", false},
        MatchCase{R"({"trigger":"gift","threshold":0})", "gift", "1", 0, 1, "", true},
        MatchCase{R"({"trigger":"gift","threshold":18446744073709551615})", "gift", "1", 1, 1, "", true},
        MatchCase{R"({"trigger":"gift","giftId":"7","threshold":1})", "gift", "8", 5, 1, "", false},
        MatchCase{R"({"trigger":"gift","giftId":"7","threshold":1})", "gift", "7", 5, 1, "", true},
        MatchCase{R"({"trigger":"gift","giftId":"","threshold":1})", "gift", "8", 5, 1, "", true},
        MatchCase{R"({"trigger":"like","threshold":5})", "like", "", 0, 4, "", false},
        MatchCase{R"({"trigger":"like","threshold":5})", "like", "", 0, 5, "", true},
        MatchCase{R"({"trigger":"like"})", "like", "", 0, 1, "", true},
        MatchCase{R"({"trigger":"chat","command":"!spin"})", "chat", "", 0, 1, "  !spin now", true},
        MatchCase{R"({"trigger":"chat","command":"!spin"})", "chat", "", 0, 1, "!Spin", false},
        MatchCase{R"({"trigger":"chat","command":"!spin"})", "chat", "", 0, 1, "say !spin", false},
        MatchCase{R"({"trigger":"chat","command":""})", "chat", "", 0, 1, "anything", true},
        MatchCase{R"({"trigger":"chat","command":5})", "chat", "", 0, 1, "anything", true},
        MatchCase{R"({"trigger":"follow"})", "follow", "", 0, 1, "", true},
        MatchCase{R"({"trigger":"follow"})", "share", "", 0, 1, "", false},
        MatchCase{R"({"trigger":"manual"})", "gift", "", 100, 1, "", false},
        MatchCase{R"({"trigger":"Gift","threshold":1})", "gift", "", 100, 1, "", false},
        MatchCase{R"({})", "gift", "", 100, 1, "", false}, MatchCase{"null", "follow", "", 0, 1, "", false}),
    testing_support::CaseName());

// The wheel uses the scripted draw 1 out of 2 segments, picks "w1" and adds its goalDelta 10; both
// gift rules also add 2 each, giving custom 14.
TEST(IngestActions, MatchingRulesFireAndGiftsSpinTheWheel) {
  const Json config = config_with(R"({
    "my-actions": {"actions": [
      {"label": "every gift", "trigger": "gift", "threshold": 1, "goalDelta": 2},
      {"label": "big gift", "trigger": "gift", "threshold": 100, "sound": "builtin:big"},
      {"label": "chat", "trigger": "chat", "command": "!hi"}]},
    "wheel-of-actions": {"trigger": "gift", "giftId": "5", "threshold": 1,
                         "actions": [{"label": "w0"}, {"label": "w1", "goalDelta": 10}]}})");
  State state = new_overlay_state(config, kNow);
  ScriptedDraw draw{{1, 0}};
  Json events = Json::array({
      event_json("1", "gift", {{"giftId", "5"}, {"coins", 150}, {"name", "Ann"}, {"sound", "builtin:own"}}),
      event_json("2", "gift", {{"giftId", "5"}, {"coins", 1}, {"name", "Bob"}}),
      event_json("3", "chat", {{"text", "!hi all"}, {"name", "Cid"}}),
  });
  ASSERT_TRUE(ingest_live_snapshot(state, post("a", true, events), config, kNow, draw.draw()));
  // First gift: wheel (busy afterwards) then both gift rules; second gift: one rule; chat: one rule.
  EXPECT_EQ(draw.asked, std::vector<std::uint64_t>{2});
  ASSERT_EQ(state.runtime.actions.size(), 5u);
  EXPECT_EQ(state.runtime.actions[0]["origin"], "wheel-of-actions");
  EXPECT_EQ(state.runtime.actions[0]["label"], "w1");
  // The wheel's action carries a time 6,000 ms after the snapshot, while rule actions such as the
  // chat one carry the snapshot time.
  EXPECT_EQ(state.runtime.actions[0]["timestamp"], kNow + 6000);
  EXPECT_EQ(state.runtime.actions[0]["name"], "Ann");
  EXPECT_EQ(state.runtime.actions[0]["gift"], "5");
  EXPECT_EQ(state.runtime.actions[1]["label"], "every gift");
  // A rule without its own sound takes the event's sound, while a rule with a sound keeps its own.
  EXPECT_EQ(state.runtime.actions[1]["sound"], "builtin:own");
  EXPECT_EQ(state.runtime.actions[2]["label"], "big gift");
  EXPECT_EQ(state.runtime.actions[2]["sound"], "builtin:big");
  EXPECT_EQ(state.runtime.actions[3]["name"], "Bob");
  EXPECT_EQ(state.runtime.actions[4]["label"], "chat");
  EXPECT_EQ(state.runtime.actions[4]["timestamp"], kNow);
  EXPECT_EQ(state.runtime.next_action, 5u);
  EXPECT_EQ(state.runtime.custom, 10 + 2 + 2);
  EXPECT_EQ(state.runtime.wheel["index"], 1);
  EXPECT_EQ(state.runtime.wheel["name"], "Ann");
}

// Bodies that are not objects, or hold fields of the wrong type, are still accepted but set no
// source, creator, connection or events.
TEST(IngestBody, MalformedBodiesAreHarmless) {
  const Json config = normalize_overlay_config(nullptr);
  for (const char* text : {"null", "[]", R"({"events":{}})", R"({"source":5,"creator":7,"connected":"true"})"}) {
    State state = new_overlay_state(config, kNow);
    EXPECT_TRUE(ingest_live_snapshot(state, Json::parse(text), config, kNow)) << text;
    EXPECT_EQ(state.source, "");
    EXPECT_EQ(state.creator, "");
    EXPECT_FALSE(state.connected);
    EXPECT_TRUE(state.events.empty());
  }
}

}  // namespace
}  // namespace velmora::overlay

namespace velmora::overlay {
namespace {

// Raw configs that skip normalization still give the default 300,000 ms timer, count coins, leave
// the battle at its defaults and fire wheel segments that are not objects.
TEST(IngestBody, ToleratesAConfigurationThatIsNotNormalised) {
  for (const char* text : {"null", "[]", R"({"widgets":5})", R"({"widgets":{"my-actions":{"actions":[7,null]},
      "wheel-of-actions":{"trigger":"gift","actions":[3]},"gift-battle":{"leftGift":5}}})"}) {
    const Json config = Json::parse(text);
    State state = new_overlay_state(config, kNow);
    EXPECT_EQ(state.runtime.timer.remaining, 300000u);
    // An empty ScriptedDraw answers 0 for every draw, so a wheel that fires lands on its first
    // segment.
    testing_support::ScriptedDraw draw;
    ASSERT_TRUE(ingest_live_snapshot(
        state, post("a", true, Json::array({event_json("1", "gift", {{"coins", 5}, {"giftId", "5"}})})), config,
        kNow, draw.draw()))
        << text;
    EXPECT_EQ(state.totals.coins, 5);
    EXPECT_EQ(state.runtime.battle, (Battle{0, 0, 1, ""}));
    // A wheel segment that is not an object still fires, with a null label.
    if (!state.runtime.wheel.is_null()) {
      EXPECT_TRUE(state.runtime.wheel["label"].is_null());
      EXPECT_EQ(state.runtime.wheel["labels"], Json::parse("[null]"));
    }
  }
}

}  // namespace
}  // namespace velmora::overlay
