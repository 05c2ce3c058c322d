// The generic value: deep copies, aliasing, equality.
#include "ha/json.h"

#include <gtest/gtest.h>

#include <string>

#include "json_support.h"

namespace {

using ha::json::Array;
using ha::json::Kind;
using ha::json::Object;
using ha::json::Record;
using ha::json::Value;
using jsontest::canonicalOf;
using jsontest::encoded;

TEST(JsonValue, CopiesAreDeepAndAssignmentSurvivesAliasing) {
  Value a(Object{{"list", Array{1, "x", Object{{"k", true}}}}});
  Value b = a;
  b.asObject()["list"].asArray().push_back(2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("list")->asArray().size(), 3u);

  // Assigning a value from inside itself must not read freed memory.
  Value c = a;
  c = c.asObject()["list"];
  EXPECT_EQ(c, a.asObject()["list"]);
  Value d = a;
  d = std::move(d.asObject()["list"].asArray()[2]);
  EXPECT_EQ(d, Value(Object{{"k", true}}));

  Value moved = std::move(b);
  EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  EXPECT_EQ(moved.find("list")->asArray().size(), 4u);
}

TEST(JsonValue, EqualityComparesContentAndTreatsIntegersAsNumbers) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Record{{"a", 1}}));
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  EXPECT_EQ(*ha::json::parse(R"({"b":[1,{"c":null}],"a":"x"})"), Value(Object{{"a", "x"}, {"b", Array{1, Object{{"c", nullptr}}}}}));
}

}  // namespace
