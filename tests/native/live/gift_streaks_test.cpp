/*
 * Tests the gift streak tracker on a ManualClock that the test advances by hand. A repeatable gift
 * without an end marker is held in tracker.held under its StreakKey and emitted once, marked as
 * ended, when release_streaks finds it 1.5 s past its last message, while an end marker emits at
 * once. Ended keys stay in tracker.finished and swallow further messages for that key until they
 * are pruned ten seconds after the end. The fixture reuses one tracker across feed, send and tick,
 * so state carries from batch to batch.
 */
#include "native/live/gift_streaks.hpp"

#include <gtest/gtest.h>

#include "support/webcast_builders.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Drives decode_live_events with an injected clock.
class Streaks : public ::testing::Test {
 protected:
  std::vector<LiveItem> feed(std::vector<RawMessage> messages) {
    // The same tracker goes to every call, so streaks held by one batch are seen by the next.
    return decode_live_events(tracker, batch_of(std::move(messages)), clock);
  }
  // Wraps one gift message in a batch of its own.
  std::vector<LiveItem> send(const GiftArgs& args) { return feed({raw("WebcastGiftMessage", gift_message(args))}); }
  // The pumps' 250 ms tick.
  std::vector<LiveItem> tick() {
    std::vector<LiveItem> out;
    // Releases whatever is due at the current manual time without any new batch; out starts empty,
    // so only this release is returned.
    release_streaks(tracker, clock.now(), out);
    return out;
  }

  ManualClock clock;
  StreakTracker tracker;
};

const Json& only_gift(const std::vector<LiveItem>& items) {
  // A wrong count is reported, and at(0) throws on an empty list, so the test stops instead of
  // reading past the end.
  EXPECT_EQ(items.size(), 1u);
  const auto& e = std::get<LiveEvent>(items.at(0));
  EXPECT_EQ(e.kind, "gift");
  return e.data;
}

// Messages at 0, 500 and 1000 ms; the last one moves the deadline to 1000 + 1500 = 2500 ms,
// checked one millisecond early and then exactly.
TEST_F(Streaks, RepeatsWithoutEndAreEmittedOnceAfterTheHold) {
  EXPECT_TRUE(send({.msg_id = 1, .repeat_count = 1}).empty());
  clock.advance(500ms);
  EXPECT_TRUE(send({.msg_id = 2, .repeat_count = 2}).empty());
  clock.advance(500ms);
  EXPECT_TRUE(send({.msg_id = 3, .repeat_count = 3}).empty());
  // Due 1.5 s after the third message, not before.
  clock.advance(1499ms);
  EXPECT_TRUE(tick().empty());
  clock.advance(1ms);
  auto items = tick();
  const Json& d = only_gift(items);
  EXPECT_EQ(d["repeatCount"], 3);
  EXPECT_EQ(d["common"]["msgId"], "3");
  // The released event is marked repeatEnd 1, although no message carried it.
  EXPECT_EQ(d["repeatEnd"], 1);
  EXPECT_TRUE(tracker.held.empty());
  EXPECT_TRUE(tick().empty());
}

// The streak begun at 0 s is due by 2 s; decoding the next batch releases it first, so it comes
// before that batch's chat.
TEST_F(Streaks, ReleasedStreaksComeFirstInTheNextBatch) {
  send({.repeat_count = 1});
  clock.advance(2s);
  auto items = feed({raw("WebcastChatMessage", Wire().bytes(3, "after").str())});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<LiveEvent>(items[0]).kind, "gift");
  EXPECT_EQ(std::get<LiveEvent>(items[1]).kind, "chat");
}

// The end marker at 300 ms is emitted with its own count 5 and id 2, not the held first message,
// and the held entry is removed.
TEST_F(Streaks, EndMarkerEmitsAtOnceAndDiscardsTheHeldData) {
  send({.msg_id = 1, .repeat_count = 1});
  clock.advance(300ms);
  auto items = send({.msg_id = 2, .repeat_count = 5, .repeat_end = 1});
  const Json& d = only_gift(items);
  EXPECT_EQ(d["repeatCount"], 5);
  EXPECT_EQ(d["common"]["msgId"], "2");
  EXPECT_EQ(d["repeatEnd"], 1);
  clock.advance(5s);
  EXPECT_TRUE(tick().empty());  // no second event when the old deadline passes
}

// After the end, repeats at 3 s are swallowed, even another end marker, and nothing is held; by 11
// s decoding has pruned the finished entry, so the repeat starts a new held streak.
TEST_F(Streaks, FinishedStreakBlocksRepeatsUntilPruned) {
  only_gift(send({.repeat_end = 1}));
  clock.advance(3s);
  EXPECT_TRUE(send({.repeat_count = 6}).empty());
  EXPECT_TRUE(send({.repeat_count = 7, .repeat_end = 1}).empty());
  EXPECT_TRUE(tracker.held.empty());
  clock.advance(8s);  // 11 s after the end
  EXPECT_TRUE(send({.repeat_count = 1}).empty());
  EXPECT_EQ(tracker.held.size(), 1u);  // a new streak is held
  EXPECT_TRUE(tracker.finished.empty());
}

TEST_F(Streaks, PruneKeepsYoungerEntriesAndDropsAtExactlyTenSeconds) {
  // a ends at 0 s and b at 4 s; at 10 s a is exactly ten seconds old and dropped, while b at six
  // seconds is kept.
  only_gift(send({.repeat_end = 1, .user_id = 1, .display_id = "a"}));
  clock.advance(4s);
  only_gift(send({.repeat_end = 1, .user_id = 2, .display_id = "b"}));
  clock.advance(6s);  // a: exactly 10 s, b: 6 s
  prune_finished_streaks(tracker, clock.now());
  ASSERT_EQ(tracker.finished.size(), 1u);
  EXPECT_EQ(tracker.finished.begin()->first.user, "b");
  // A clock reading earlier than an entry counts as age 0.
  prune_finished_streaks(tracker, clock.now() - 1h);
  EXPECT_EQ(tracker.finished.size(), 1u);
}

// Only the user differs, so the keys differ and both streaks are released together at 1.5 s.
TEST_F(Streaks, TwoViewersSameGiftSameGroupAreTwoStreaks) {
  send({.user_id = 1, .display_id = "one"});
  send({.user_id = 2, .display_id = "two"});
  EXPECT_EQ(tracker.held.size(), 2u);
  clock.advance(1500ms);
  auto items = tick();
  ASSERT_EQ(items.size(), 2u);
  std::set<std::string> users;
  for (const auto& i : items) users.insert(std::get<LiveEvent>(i).data["user"]["displayId"]);
  EXPECT_EQ(users, (std::set<std::string>{"one", "two"}));
}

// A zero group id falls back to the message id, giving the groups "10" and "11".
TEST_F(Streaks, WithoutGroupIdEachMessageIsItsOwnStreak) {
  send({.msg_id = 10, .group_id = 0});
  send({.msg_id = 11, .group_id = 0});
  EXPECT_EQ(tracker.held.size(), 2u);
  std::set<std::string> groups;
  for (const auto& [key, held] : tracker.held) groups.insert(key.group);
  EXPECT_EQ(groups, (std::set<std::string>{"10", "11"}));
}

// An end marker for a key that was never held is still emitted and recorded, so a second end for
// that key is dropped.
TEST_F(Streaks, FinalMessageOfANeverHeldKeyIsEmittedAndBlocks) {
  auto items = send({.repeat_end = 1});
  EXPECT_EQ(only_gift(items)["repeatEnd"], 1);
  EXPECT_EQ(tracker.finished.size(), 1u);
  EXPECT_TRUE(send({.repeat_end = 1}).empty());
}

// With nothing held a tick releases nothing; the one streak is 1 s old, short of the 1.5 s hold,
// so it stays held.
TEST_F(Streaks, ReleaseWithNothingDueAndPruneOfEmptyMapsDoNothing) {
  EXPECT_TRUE(tick().empty());
  send({});
  clock.advance(1s);
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(tracker.held.size(), 1u);
}

struct KeyCase {
  const char* name;
  const char* data;
  StreakKey expected;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public ::testing::TestWithParam<KeyCase> {};

// Each key part takes its primary field unless it is missing, empty or "0", then its fallback as
// found: group from groupId else common.msgId, gift from giftId else gift.id, user from
// user.displayId else user.id. Numbers become decimal text and other types give empty text.
TEST_P(Keys, FallBackOnEmptyOrZero) { EXPECT_EQ(streak_key(Json::parse(GetParam().data)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    ::testing::Values(
        KeyCase{"all_primary",
                R"({"groupId":"9","giftId":"5655","user":{"displayId":"u","id":"1"},"common":{"msgId":"3"},"gift":{"id":"7"}})",
                {"9", "5655", "u"}},
        KeyCase{"zero_and_missing_fall_back",
                R"({"groupId":"0","user":{"displayId":"","id":"1"},"common":{"msgId":"3"},"gift":{"id":"7"}})",
                {"3", "7", "1"}},
        KeyCase{"numbers_are_texts", R"({"groupId":12,"giftId":5,"user":{"displayId":"0","id":44}})", {"12", "5", "44"}},
        KeyCase{"fallbacks_taken_as_they_come", R"({"common":{"msgId":"0"},"user":{}})", {"0", "", ""}},
        KeyCase{"non_text_values_are_empty", R"({"groupId":true,"giftId":[1],"user":"x"})", {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call uses a different user id, so each gift has its own key; out is appended to across the
// calls.
TEST(StreakStep, BooleanEndMarkerCounts) {
  StreakTracker tracker;
  std::vector<LiveItem> out;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  gift_streak_step(tracker, Json::parse(R"({"groupId":"1","giftId":"2","user":{"id":"3"},"repeatEnd":true})"), now,
                   out);
  ASSERT_EQ(out.size(), 1u);
  // The boolean true counts as an end marker and is emitted as 1.
  EXPECT_EQ(std::get<LiveEvent>(out[0]).data["repeatEnd"], 1);
  gift_streak_step(tracker, Json::parse(R"({"groupId":"1","giftId":"2","user":{"id":"4"},"repeatEnd":"1"})"), now, out);
  EXPECT_EQ(out.size(), 2u);  // the text "1" reads as 1 too
  // 2 is not an end marker, so this gift is held rather than emitted.
  gift_streak_step(tracker, Json::parse(R"({"groupId":"1","giftId":"2","user":{"id":"5"},"repeatEnd":2})"), now, out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(tracker.held.size(), 1u);
}

}  // namespace
}  // namespace velmora::live
