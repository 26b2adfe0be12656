/*
 * Tests how decode_live_events turns a batch's raw messages into LiveItems: a kind from an exact
 * method table, refinements read from display keys and fields, RoomEnded for some control actions,
 * and dropping of history, unknown and undecodable messages. Payloads are built field by field
 * with Wire, so each test fixes the wire layout it relies on. Each decode gets a fresh tracker at
 * a fixed time, so gift streaks never carry between calls. The helpers json_i64, value_text,
 * json_path and batch_has_known_message are checked on their edge cases, and a last test runs the
 * decoder from several threads at once.
 */
#include "native/live/live_event.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "native/live/gift_streaks.hpp"
#include "support/webcast_builders.hpp"

namespace velmora::live {
namespace {

using namespace testing;

// A fixed instant, so results do not depend on the real clock.
const std::chrono::steady_clock::time_point kT0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

std::vector<LiveItem> decode(Batch b) {
  StreakTracker tracker;
  return decode_live_events(tracker, std::move(b), kT0);
}

// Kinds in order; "<ended>" for RoomEnded.
std::vector<std::string> kinds(const std::vector<LiveItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Any item that is not RoomEnded is read as a LiveEvent.
    out.push_back(std::holds_alternative<RoomEnded>(item) ? "<ended>" : std::get<LiveEvent>(item).kind);
  }
  return out;
}

const Json& data_of(const LiveItem& item) { return std::get<LiveEvent>(item).data; }

std::string social(std::string_view key) {
  // The display key goes into the common block, where the follow and share refinements look for
  // it; the user and field 4 are the same in every case.
  return Wire().message(1, common("WebcastSocialMessage", 3, key)).message(2, user(1, "F", "f")).varint(4, 1).str();
}
// Barrage: content 5, common_barrage_content 24, user 50.
std::string barrage(std::string_view content_key, std::string_view common_key, bool with_user) {
  Wire w;
  w.message(1, common("WebcastBarrageMessage", 4)).varint(3, 100);
  // An empty key leaves its field out, and with_user adds user 99 "Fan", so a test can place the
  // key in either text field or drop the user.
  if (!content_key.empty()) w.message(5, text(content_key));
  if (!common_key.empty()) w.message(24, text(common_key));
  if (with_user) w.message(50, user(99, "Fan", "fan.one"));
  return w.str();
}
// Envelope: common 1 (display key), envelope_info 2 {business_type 2, diamond_count 5}.
std::string envelope(std::string_view key, int business_type) {
  Wire info;
  info.bytes(1, "env-1");
  // A zero business type is not written, so the field is absent rather than 0.
  if (business_type != 0) info.varint(2, static_cast<std::uint64_t>(business_type));
  info.varint(5, 300);
  return Wire().message(1, common("WebcastEnvelopeMessage", 6, key)).message(2, info).str();
}

struct RefineCase {
  const char* name;
  RawMessage message;
  std::vector<std::string> expected_kinds;
};
void PrintTo(const RefineCase& c, std::ostream* os) { *os << c.name; }

class Refinements : public ::testing::TestWithParam<RefineCase> {};

TEST_P(Refinements, GiveTheExpectedKinds) {
  // One message per batch; an empty expected list means the message yields nothing.
  auto items = decode(batch_of({GetParam().message}));
  EXPECT_EQ(kinds(items), GetParam().expected_kinds);
}

// Follow and share match anywhere in the key but only in lower case, and follow wins when both
// appear. Super-fan keys match in any case in either barrage text, and the joined key wins. An
// envelope becomes a super-fan box by business type 19 or by key, giving two items, box first.
// Control actions 3 and 4 end the room; 0 and 1 give nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refinements,
    ::testing::Values(
        RefineCase{"follow_key", raw("WebcastSocialMessage", social("pm_mt_msg_viewer_follow")), {"follow"}},
        RefineCase{"follow_anywhere", raw("WebcastSocialMessage", social("xfollowx")), {"follow"}},
        RefineCase{"share_key", raw("WebcastSocialMessage", social("pm_mt_guidance_share")), {"share"}},
        RefineCase{"share_and_follow_is_follow", raw("WebcastSocialMessage", social("share_then_follow")), {"follow"}},
        RefineCase{"capital_follow_matches_nothing", raw("WebcastSocialMessage", social("Follow")), {}},
        RefineCase{"capital_follow_with_share", raw("WebcastSocialMessage", social("Follow_share")), {"share"}},
        RefineCase{"social_without_key", raw("WebcastSocialMessage", social("")), {}},
        RefineCase{"superfan_join_mixed_case",
                   raw("WebcastBarrageMessage",
                       barrage("pre_TTLive_SuperFan_CommentNotif_SuperFanJoined_post", "", true)),
                   {"superFanJoin"}},
        RefineCase{"superfan_in_common_barrage_content",
                   raw("WebcastBarrageMessage", barrage("", "ttlive_superfan_comment", true)), {"superFan"}},
        RefineCase{"superfan_join_beats_superfan",
                   raw("WebcastBarrageMessage",
                       barrage("ttlive_superfan_x", "TTLIVE_SUPERFAN_COMMENTNOTIF_SUPERFANJOINED", true)),
                   {"superFanJoin"}},
        RefineCase{"barrage_without_superfan_key",
                   raw("WebcastBarrageMessage", barrage("ttlive_subscribe", "", true)), {}},
        RefineCase{"envelope_plain", raw("WebcastEnvelopeMessage", envelope("envelope_key", 1)), {"envelope"}},
        RefineCase{"superfan_box_by_business_type", raw("WebcastEnvelopeMessage", envelope("", 19)),
                   (std::vector<std::string>{"superFanBox", "envelope"})},
        RefineCase{"superfan_box_by_key", raw("WebcastEnvelopeMessage", envelope("TTLive_SuperFanBox_Sent", 1)),
                   (std::vector<std::string>{"superFanBox", "envelope"})},
        RefineCase{"control_ended", raw("WebcastControlMessage", control_message(8, 3)), {"<ended>"}},
        RefineCase{"control_suspended", raw("WebcastControlMessage", control_message(8, 4)), {"<ended>"}},
        RefineCase{"control_paused", raw("WebcastControlMessage", control_message(8, 1)), {}},
        RefineCase{"control_without_action", raw("WebcastControlMessage", control_message(8, 0)), {}},
        RefineCase{"gift_type_two_at_once", raw("WebcastGiftMessage", gift_message(GiftArgs{.gift_type = 2})),
                   {"gift"}},
        RefineCase{"streakable_gift_is_held", raw("WebcastGiftMessage", gift_message(GiftArgs{})), {}},
        RefineCase{"streakable_gift_end_at_once",
                   raw("WebcastGiftMessage", gift_message(GiftArgs{.repeat_end = 1})), {"gift"}},
        RefineCase{"history_is_skipped",
                   raw("WebcastChatMessage", Wire().bytes(3, "hi").str(), 1, /*history=*/true), {}},
        RefineCase{"method_in_other_case", raw("webcastChatMessage", Wire().bytes(3, "hi").str()), {}},
        RefineCase{"method_with_suffix", raw("WebcastChatMessage ", Wire().bytes(3, "hi").str()), {}},
        RefineCase{"known_schema_name_outside_table", raw("WebcastRoomMessage", Wire().bytes(3, "hi").str()), {}},
        RefineCase{"unknown_method", raw("WebcastNothing", ""), {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct KindCase {
  const char* method;
  const char* kind;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.method; }

class MethodTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(MethodTable, PlainMethodsGiveTheirKind) {
  // An empty payload is a valid message of every type.
  auto items = decode(batch_of({raw(GetParam().method, "")}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<LiveEvent>(items[0]).kind, GetParam().kind);
  EXPECT_EQ(method_kind(GetParam().method), GetParam().kind);
}

// Names match as written, so the entry for linkMicBattleTask is spelled
// "WebcastLinkmicBattleTaskMessage" with a lower-case m.
INSTANTIATE_TEST_SUITE_P(Table, MethodTable,
                         ::testing::Values(KindCase{"WebcastChatMessage", "chat"},
                                           KindCase{"WebcastGiftMessage", "gift"},
                                           KindCase{"WebcastLikeMessage", "like"},
                                           KindCase{"WebcastMemberMessage", "member"},
                                           KindCase{"WebcastLinkMicBattle", "linkMicBattle"},
                                           KindCase{"WebcastLinkMicArmies", "linkMicArmies"},
                                           KindCase{"WebcastRoomPinMessage", "roomPin"},
                                           KindCase{"WebcastEnvelopeMessage", "envelope"},
                                           KindCase{"WebcastBoostCardMessage", "boostCard"},
                                           KindCase{"WebcastRoomUserSeqMessage", "roomUser"},
                                           KindCase{"WebcastLinkMicBattleItemCard", "linkMicBattleItemCard"},
                                           KindCase{"WebcastLinkmicBattleTaskMessage", "linkMicBattleTask"},
                                           KindCase{"WebcastLinkMicBattlePunishFinish", "linkMicBattlePunishFinish"}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST(MethodTable, MatchIsExactAndCaseSensitive) {
  // Case variants, a bare prefix, empty text, a trailing character and the "LinkMicBattleTask"
  // spelling with a capital M all map to no kind and decode to nothing.
  for (const char* m : {"WebcastLinkMicBattleTaskMessage", "WebcastChatmessage", "WEBCASTCHATMESSAGE", "Webcast",
                        "", "WebcastChatMessageX", "WebcastLinkMicBattlePunishFinishX"}) {
    EXPECT_EQ(method_kind(m), "") << m;
    EXPECT_TRUE(decode(batch_of({raw(m, "")})).empty()) << m;
  }
}

TEST(DecodeLiveEvents, BrokenMessageIsDroppedAndTheRestStillDecodes) {
  // Each message that fails to decode is dropped on its own; the chat before them and the like
  // after them still come out in order.
  auto items = decode(batch_of({
      raw("WebcastChatMessage", Wire().bytes(3, "first").str()),
      raw("WebcastChatMessage", "\x1A\x05" "ab"),              // content length runs past the end
      raw("WebcastChatMessage", Wire().bytes(3, "\xC3\x28").str()),  // invalid UTF-8 text
      raw("WebcastLikeMessage", Wire().varint(2, 15).str()),
  }));
  ASSERT_EQ(kinds(items), (std::vector<std::string>{"chat", "like"}));
  EXPECT_EQ(data_of(items[0])["content"], "first");
  EXPECT_EQ(data_of(items[1])["count"], 15);
}

TEST(DecodeLiveEvents, SuperFanEventsAreMarked) {
  // A super-fan barrage sets isSuperFan on the event and on its user, keeping the user's other
  // fields.
  auto with_user = decode(batch_of({raw("WebcastBarrageMessage", barrage("ttlive_superfan_x", "", true))}));
  ASSERT_EQ(with_user.size(), 1u);
  const Json& d = data_of(with_user[0]);
  EXPECT_EQ(d["isSuperFan"], true);
  EXPECT_EQ(d["user"]["isSuperFan"], true);
  EXPECT_EQ(d["user"]["nickname"], "Fan");
  EXPECT_EQ(d["content"]["key"], "ttlive_superfan_x");  // the key keeps its case
  // Without a user field, a user object holding only the flag is created.
  auto without_user = decode(batch_of({raw("WebcastBarrageMessage", barrage("TTLIVE_SUPERFAN", "", false))}));
  ASSERT_EQ(without_user.size(), 1u);
  EXPECT_EQ(data_of(without_user[0])["user"], Json::parse(R"({"isSuperFan":true})"));
}

TEST(DecodeLiveEvents, SuperFanBoxAndEnvelopeCarryEqualData) {
  // One super-fan envelope gives two events with equal data, carrying its business type 19 and
  // diamond count 300.
  auto items = decode(batch_of({raw("WebcastEnvelopeMessage", envelope("", 19))}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(data_of(items[0]), data_of(items[1]));
  EXPECT_EQ(data_of(items[0])["envelopeInfo"]["businessType"], 19);
  EXPECT_EQ(data_of(items[0])["envelopeInfo"]["diamondCount"], 300);
}

TEST(DecodeLiveEvents, RoomEndedKeepsItsPlaceInTheList) {
  // The control message becomes RoomEnded in its own place, and decoding goes on to the like after
  // it.
  auto items = decode(batch_of({raw("WebcastChatMessage", ""), raw("WebcastControlMessage", control_message(8, 3)),
                                raw("WebcastLikeMessage", "")}));
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"chat", "<ended>", "like"}));
}

struct SourceIdCase {
  std::int64_t msg_id;
  const char* text;
};
void PrintTo(const SourceIdCase& c, std::ostream* os) { *os << c.msg_id; }

class SourceMsgId : public ::testing::TestWithParam<SourceIdCase> {};

TEST_P(SourceMsgId, IsTheSignedDecimalText) {
  // The batch message id becomes sourceMsgId as signed decimal text; the sint field 2 comes out as
  // the text "55" and field 3 as the number 2.
  std::string card = Wire().message(1, common("WebcastLinkMicBattleItemCard", 1)).sint(2, 55).varint(3, 2).str();
  auto items = decode(batch_of({raw("WebcastLinkMicBattleItemCard", card, GetParam().msg_id)}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(data_of(items[0])["sourceMsgId"], GetParam().text);
  EXPECT_EQ(data_of(items[0])["battleId"], "55");
  EXPECT_EQ(data_of(items[0])["msgType"], 2);
}

// Covers zero, a large positive id, a negative id and the int64 minimum, whose magnitude exceeds
// the int64 maximum.
INSTANTIATE_TEST_SUITE_P(Cases, SourceMsgId,
                         ::testing::Values(SourceIdCase{0, "0"}, SourceIdCase{7441234567890123456, "7441234567890123456"},
                                           SourceIdCase{-12, "-12"},
                                           SourceIdCase{std::numeric_limits<std::int64_t>::min(),
                                                        "-9223372036854775808"}));

TEST(DecodeLiveEvents, JsonTypesFollowTheMapping) {
  // The 64-bit values here, the message id, the total and the user id, come out as JSON text; the
  // 32-bit count and the enum action stay numbers.
  std::string like = Wire()
                         .message(1, common("WebcastLikeMessage", 7441234567890123456))
                         .varint(2, 15)
                         .sint(3, 123456)
                         .message(5, user(6812345678901234567, "Liker", "liker"))
                         .str();
  // Member count, field 3, is written as zero, and action, field 10, as 1.
  std::string member = Wire().message(1, common("WebcastMemberMessage", 2)).varint(3, 0).varint(10, 1).str();
  auto items = decode(batch_of({raw("WebcastLikeMessage", like), raw("WebcastMemberMessage", member)}));
  ASSERT_EQ(items.size(), 2u);
  const Json& l = data_of(items[0]);
  EXPECT_EQ(l["common"]["msgId"], "7441234567890123456");  // 64-bit: string
  EXPECT_EQ(l["count"], 15);                                 // 32-bit: number
  EXPECT_EQ(l["total"], "123456");
  EXPECT_EQ(l["user"]["id"], "6812345678901234567");
  const Json& m = data_of(items[1]);
  EXPECT_EQ(m["action"], 1);               // enum: number
  EXPECT_FALSE(m.contains("memberCount"));  // zero: left out
}

TEST(BatchHasKnownMessage, CountsEveryWebcastTypeButNotHistory) {
  // A message counts if its method is any type the schema knows, even one such as
  // WebcastRoomMessage that decodes to no event, provided it is not history and its payload
  // parses.
  EXPECT_FALSE(batch_has_known_message(batch_of({raw("WebcastChatMessage", "", 1, true)})));
  EXPECT_TRUE(decode(batch_of({raw("WebcastChatMessage", "", 1, true)})).empty());
  EXPECT_TRUE(batch_has_known_message(batch_of({raw("WebcastRoomMessage", "")})));
  EXPECT_TRUE(decode(batch_of({raw("WebcastRoomMessage", "")})).empty());
  EXPECT_FALSE(batch_has_known_message(batch_of({raw("WebcastNothing", ""), raw("webcastchatmessage", "")})));
  EXPECT_FALSE(batch_has_known_message(batch_of({raw("WebcastChatMessage", "\x1A\x05")})));
  // One broken chat beside a well-formed poll message is enough for the whole batch to count.
  EXPECT_TRUE(batch_has_known_message(batch_of({raw("WebcastChatMessage", "\x1A\x05"), raw("WebcastPollMessage", "")})));
  EXPECT_FALSE(batch_has_known_message(Batch{}));
}

struct I64Case {
  const char* name;
  Json value;
  std::int64_t expected;
};
void PrintTo(const I64Case& c, std::ostream* os) { *os << c.name; }

class JsonI64 : public ::testing::TestWithParam<I64Case> {};

// json_i64 accepts integers within int64 and decimal text with an optional sign; everything else,
// including an integral float, spaces and values out of range, reads as 0.
TEST_P(JsonI64, Reads) { EXPECT_EQ(json_i64(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonI64,
    ::testing::Values(I64Case{"integer", Json(3), 3}, I64Case{"negative", Json(-4), -4},
                      I64Case{"unsigned_in_range", Json(9223372036854775807ull), 9223372036854775807},
                      I64Case{"unsigned_above_range", Json(9223372036854775808ull), 0},
                      I64Case{"text", Json("19"), 19}, I64Case{"text_plus", Json("+19"), 19},
                      I64Case{"text_minus", Json("-19"), -19},
                      I64Case{"text_min", Json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
                      I64Case{"text_overflow", Json("9223372036854775808"), 0},
                      I64Case{"text_huge", Json("99999999999999999999999"), 0}, I64Case{"text_space", Json(" 1"), 0},
                      I64Case{"text_sign_only", Json("-"), 0}, I64Case{"text_empty", Json(""), 0},
                      I64Case{"text_fraction", Json("1.5"), 0}, I64Case{"float", Json(3.0), 0},
                      I64Case{"boolean", Json(true), 0}, I64Case{"null", Json(nullptr), 0},
                      I64Case{"object", Json::object(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueText, NumbersStringsAndTheRest) {
  // Integers give decimal text, strings come back unchanged, and every other type gives empty
  // text.
  EXPECT_EQ(value_text(Json(42)), "42");
  EXPECT_EQ(value_text(Json(-7)), "-7");
  EXPECT_EQ(value_text(Json("0")), "0");
  EXPECT_EQ(value_text(Json("abc")), "abc");
  EXPECT_EQ(value_text(Json(true)), "");
  EXPECT_EQ(value_text(Json(nullptr)), "");
  EXPECT_EQ(value_text(Json::array({1})), "");
}

TEST(JsonPath, StepsThroughObjectsOnly) {
  // Each step has to land on an object holding the key; a missing key, or a string or array along
  // the way, gives null.
  Json j = Json::parse(R"({"a":{"b":{"c":5}},"s":"text"})");
  EXPECT_EQ(json_path(j, {"a", "b", "c"}), 5);
  EXPECT_TRUE(json_path(j, {"a", "x"}).is_null());
  EXPECT_TRUE(json_path(j, {"s", "b"}).is_null());
  EXPECT_TRUE(json_path(Json::array({1}), {"a"}).is_null());
}

}  // namespace
}  // namespace velmora::live

namespace velmora::live {
namespace {

// Several pumps decode at once, each with its own tracker; the shared schema
// is built by whichever comes first.
TEST(DecodeLiveEvents, ConcurrentPumpsGetTheSameResults) {
  // Each call builds a fresh batch, so no thread shares one.
  auto make = [] {
    return batch_of({raw("WebcastChatMessage", Wire().message(2, user(1, "A", "a")).bytes(3, "hi").str()),
                     raw("WebcastGiftMessage", gift_message(GiftArgs{.repeat_end = 1})),
                     raw("WebcastSocialMessage", social("pm_mt_msg_viewer_follow")),
                     raw("WebcastEnvelopeMessage", envelope("", 19))});
  };
  // Each thread writes only its own slot and the slots are read after join, so the results need no
  // lock.
  std::vector<std::vector<LiveItem>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // 200 rounds per thread, each with its own tracker, so only the schema is shared between
      // threads.
      for (int i = 0; i < 200; ++i) {
        StreakTracker tracker;
        results[t] = decode_live_events(tracker, make(), kT0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The end-marked gift comes out at once and the super-fan envelope gives a box and an envelope,
  // five items in all.
  ASSERT_EQ(kinds(results[0]), (std::vector<std::string>{"chat", "gift", "follow", "superFanBox", "envelope"}));
  for (std::size_t t = 1; t < results.size(); ++t) {
    ASSERT_EQ(results[t].size(), results[0].size());
    // Every other thread has to match the first item by item, in data as well as in count.
    for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(data_of(results[t][i]), data_of(results[0][i]));
  }
}

}  // namespace
}  // namespace velmora::live
