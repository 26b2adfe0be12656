#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(NormalizeNick, AcceptsAndRejects) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {" @User_1.x ", "User_1.x"},
      {"@@Some.User", "Some.User"},
      {"\xE3\x80\x80nick\xC2\xA0", "nick"},  // ideographic space, no-break space
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'a'), std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"   ", std::nullopt},
      {"@ user", std::nullopt},
      {"ab-c", std::nullopt},
      {"żaba", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = normalize_tiktok_nick(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "Wpisz poprawny nick TikTok.");
    }
    EXPECT_EQ(parse_nick_argument(c.in), c.out) << c.in;
  }
}

TEST(NormalizeCreatorId, AcceptsAndRejects) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  @@Some.User_1 ", "some.user_1"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"@", std::nullopt},
      {"@ name", std::nullopt},
      {"na-me", std::nullopt},
      {"Łukasz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_creator_id(c.in), c.out) << c.in;
}

TEST(LiveSessionId, LengthAndCharacters) {
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a", true},          {std::string(80, 'z'), true}, {"Ab_9-x", true},     {"", false},
      {std::string(81, 'z'), false}, {"a b", false},      {"a.b", false},        {"@a", false},
      {"ą", false},         {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_live_session_id(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace velmora
