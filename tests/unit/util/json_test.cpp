// The duplicate-aware JSON parse.
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace quenza;

namespace {

TEST(Json, KeysGivenTwiceAreMarkedFromTheirDepth) {
  Json deep = parse_json_marking_duplicates(R"({"a":1,"a":2,"o":{"k":1,"k":{"x":1},"j":2}})", 2);
  ASSERT_TRUE(deep.is_object());
  EXPECT_EQ(deep["a"], 2);  // top level: the last value
  EXPECT_TRUE(is_duplicate_marker(deep["o"]["k"]));
  EXPECT_EQ(deep["o"]["j"], 2);

  Json all = parse_json_marking_duplicates(R"([{"p":"x","p":"y"},{"p":"z"}])");
  EXPECT_TRUE(is_duplicate_marker(all[0]["p"]));
  EXPECT_EQ(all[1]["p"], "z");

  Json plain = parse_json_marking_duplicates(R"( {"n":[1,2.5,-3,18446744073709551615,null,true]} )");
  EXPECT_EQ(plain, Json::parse(R"({"n":[1,2.5,-3,18446744073709551615,null,true]})"));
}

TEST(Json, MalformedTextIsDiscarded) {
  for (const char* text : {"", "{", "[1] x", "{\"a\":}", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json_marking_duplicates(text).is_discarded());
  }
}

}  // namespace
