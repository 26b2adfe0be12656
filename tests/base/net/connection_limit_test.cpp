#include "base/net/connection_limit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::net {
namespace {

TEST(ConnectionPlaces, AShareOfTheDescriptorLimitWithinItsBounds) {
  EXPECT_EQ(connection_places(1024, 4, 512), 256u);
  EXPECT_EQ(connection_places(1'048'576, 4, 512), 512u);
  EXPECT_EQ(connection_places(256, 16, 64), 16u);
  EXPECT_EQ(connection_places(20, 16, 64), 8u);
  EXPECT_EQ(connection_places(std::nullopt, 4, 512), 512u);
}

// Places are given while free; past them the idle connection that waited
// longest goes, those that never had a request before those that had; with
// none idle the newcomer is refused.
TEST(ConnectionLimit, FullMakesRoomFromTheLongestIdleOrRefuses) {
  ConnectionLimit limit(3);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return limit.admit([&closed, name] { closed.push_back(name); }); };

  auto a = admit("a");
  auto b = admit("b");
  auto c = admit("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(limit.open(), 3u);

  // All busy: refused, nobody closed.
  EXPECT_FALSE(admit("refused"));
  EXPECT_TRUE(closed.empty());

  // a has been served and waits for its next request; c then b wait for their first.
  a->busy();
  a->idle();
  c->idle();
  b->idle();
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  c.reset();  // its task ends
  auto e = admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b"}));
  b.reset();
  auto f = admit("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b", "a"}));
  a.reset();
  EXPECT_EQ(limit.open(), 3u);

  // A connection told to close but not yet gone keeps counting, within a bound.
  d->idle();
  e->idle();
  f->idle();
  auto g = admit("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(limit.open(), 4u);
  EXPECT_FALSE(admit("over")) << "one closing is as many as three places allow";
  EXPECT_EQ(closed.size(), 4u);
}

}  // namespace
}  // namespace velmora::net
