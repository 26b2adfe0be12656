/*
 * Checks the time helpers and the random source. It covers millisecond conversion from the system
 * clock, clamping of pre-epoch times, a manual clock that moves only when advanced, and the token
 * and bounded-value results of random_hex and random_below.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/random.hpp"
#include "base/time.hpp"

namespace velmora {
namespace {

TEST(Time, NowMsAndEpochClamp) {
  using namespace std::chrono;
  const auto before = ms_since_epoch(system_clock::now());
  const auto now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000ULL);
  // Times before the epoch clamp to zero, and sub-millisecond parts are dropped: 1234 ms plus 999
  // µs gives 1234.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(milliseconds(1234) + microseconds(999))), 1234u);
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  const auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(3));
}

TEST(Random, HexTokens) {
  EXPECT_EQ(random_hex(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random_hex(32);
    ASSERT_TRUE(t);
    // random_hex(n) yields 2n lower-case hex characters, so 32 gives 64.
    ASSERT_EQ(t->size(), 64u);
    for (char c : *t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    auto v = random_below(7);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 7u);
    seen.insert(*v);
  }
  // Over 400 draws every value from 0 to 6 is expected to appear at least once.
  EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
}  // namespace velmora
