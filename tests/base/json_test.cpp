#include "base/json.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DumpJson, CompactSortedAndNeverThrowsOnInvalidUtf8) {
  Json v = {{"b", 1}, {"a", "x"}, {"c", Json::array({true, nullptr})}};
  EXPECT_EQ(dump_json(v), R"({"a":"x","b":1,"c":[true,null]})");

  Json bad = {{"t", std::string("ok\xff\xfe end")}};
  std::string out;
  EXPECT_NO_THROW(out = dump_json(bad));
  EXPECT_EQ(out, "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");

  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump_json(ordered), R"({"z":1,"a":2})");
}

TEST(StrictJson, AcceptsOrdinaryDocuments) {
  auto v = parse_json_strict(R"( {"a":[1,-2,3.5,1e2,18446744073709551615],"b":{"c":null}} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE((*v)["a"][0].is_number_integer());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_float());
  EXPECT_TRUE((*v)["a"][3].is_number_float());
  EXPECT_TRUE((*v)["a"][4].is_number_unsigned());
  EXPECT_TRUE((*v)["b"]["c"].is_null());
}

TEST(StrictJson, RejectsWhatTheDefaultParserWouldAccept) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})"},
      {"nested duplicate key", R"({"x":{"k":1,"k":1}})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"invalid utf-8", "\"\xff\""},
      {"lone surrogate", R"("\ud800")"},
      {"trailing garbage", "{} x"},
      {"two values", "1 2"},
      {"empty", ""},
      {"comment", "{} // c"},
      {"trailing comma", "[1,]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_json_strict(c.text)) << c.name;
    EXPECT_FALSE(parse_ordered_json_strict(c.text)) << c.name;
  }
}

TEST(StrictJson, DepthIsBounded) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(parse_json_strict(deep));
  EXPECT_TRUE(parse_json_strict(deep, {.max_depth = 1000}));
}

TEST(StrictJson, OrderedReaderKeepsMemberOrder) {
  auto v = parse_ordered_json_strict(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonArgs, NeutralValuesForWrongTypes) {
  EXPECT_EQ(json_text_or_empty(Json("x")), "x");
  EXPECT_EQ(json_text_or_empty(Json(1)), "");
  EXPECT_EQ(json_text_or_empty(Json()), "");
  EXPECT_TRUE(json_bool_or_false(Json(true)));
  EXPECT_FALSE(json_bool_or_false(Json(1)));
  EXPECT_FALSE(json_bool_or_false(Json("true")));
}

}  // namespace
}  // namespace velmora
