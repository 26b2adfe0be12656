// The argument rules that every native command shares, tested once here.
#include "base/native_args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(NativeArgs, NonStringTextIsEmptyNonBooleanIsFalseMissingIsNull) {
  const std::vector<Json> list = {
      Json("ready"), Json(""), Json(true), Json(false), Json("true"), Json(1),
      Json(), Json::array({"x"}), Json::object({{"a", "b"}}), Json(0.5),
  };
  const NativeArgs args(list);
  struct Case {
    std::size_t index;
    std::string text;
    bool boolean;
  };
  const Case cases[] = {
      {0, "ready", false}, {1, "", false}, {2, "", true},  {3, "", false}, {4, "true", false},
      {5, "", false},      {6, "", false}, {7, "", false}, {8, "", false}, {9, "", false},
      // Past the end: the same as JSON null.
      {10, "", false}, {11, "", false}, {1000, "", false},
  };
  EXPECT_EQ(args.size(), list.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(args.text(c.index), c.text);
    EXPECT_EQ(args.boolean(c.index), c.boolean);
    if (c.index < list.size()) {
      EXPECT_EQ(args.value(c.index), list[c.index]);
    } else {
      EXPECT_TRUE(args.value(c.index).is_null());
    }
  }
}

TEST(NativeArgs, AnEmptyListReadsAsNulls) {
  const NativeArgs args;
  EXPECT_EQ(args.size(), 0u);
  EXPECT_TRUE(args.value(0).is_null());
  EXPECT_EQ(args.text(0), "");
  EXPECT_FALSE(args.boolean(0));
}

}  // namespace
}  // namespace velmora
