// The generic value: deep copies, aliasing, equality, the map-like Object, and
// decoded documents (one arena each) that are taken apart and changed.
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

// Values taken out of a decoded document must outlive it, and values put into
// one must be freed with it (the sanitizer build reports a leak or a use
// after free); each case ends with what the tree encodes to.
TEST(JsonValue, DecodedDocumentsSurviveBeingTakenApartAndChanged) {
  const std::string text = R"({"keep":{"long text of a member":[1,"a longer text",{"n":null}]},"list":[true,"x"],"z":2})";
  auto decoded = [&] { return std::move(*ha::json::parse(text)); };

  Value inner;
  {
    Value doc = decoded();
    inner = std::move(doc.asObject()["keep"]);  // out of the middle: copied
  }
  EXPECT_EQ(encoded(inner), R"({"long text of a member":[1,"a longer text",{"n":null}]})");

  Object whole;
  {
    Value doc = decoded();
    whole = std::move(doc.asObject());  // the root's object: the document moves along
  }
  EXPECT_EQ(whole.size(), 3u);
  Array list;
  {
    Object doc = std::move(decoded().asObject());
    list = std::move(doc["list"].asArray());
  }
  EXPECT_EQ(encoded(Value(list)), R"([true,"x"])");

  Value doc = decoded();
  Object& o = doc.asObject();
  o["keep"].asObject()["long text of a member"].asArray()[1] = "replaced by a text on the heap";
  o["list"].asArray().push_back(Object{{"added member name", "with a value of some length"}});
  o["list"].asArray()[0] = decoded();  // a whole other document inside this one
  o.insert_or_assign("z", Array{"a heap text that is long", 3});
  o.erase("missing");
  o.emplace("a new member with a long name", "and a long value too");
  EXPECT_EQ(encoded(doc), R"({"a new member with a long name":"and a long value too",)"
                          R"("keep":{"long text of a member":[1,"replaced by a text on the heap",{"n":null}]},)"
                          R"("list":[)" + text + R"(,"x",{"added member name":"with a value of some length"}],)"
                          R"("z":["a heap text that is long",3]})");
  Value copy = doc;
  EXPECT_EQ(copy, doc);
  o.clear();
  EXPECT_EQ(encoded(doc), "{}");
  EXPECT_EQ(encoded(copy.asObject()["list"].asArray()[0]), text);
}

TEST(JsonValue, ObjectsKeepMembersSortedByNameLikeAMap) {
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // a repeated name keeps its first value, as a map would
  EXPECT_EQ(encoded(Value(o)), R"({"a":2,"b":1})");
  EXPECT_FALSE(o.emplace("a", 9).second);
  EXPECT_TRUE(o.insert_or_assign("\xC3\xA9", 4).second);  // sorted by bytes: after every ASCII name
  EXPECT_FALSE(o.insert_or_assign("a", 5).second);
  EXPECT_TRUE(o["c"].isNull());
  EXPECT_EQ(o.erase("b"), 1u);
  EXPECT_EQ(o.erase("b"), 0u);
  EXPECT_TRUE(o.contains("c"));
  EXPECT_EQ(o.find("zz"), o.end());
  EXPECT_EQ(encoded(Value(o)), "{\"a\":5,\"c\":null,\"\xC3\xA9\":4}");
  std::string names;
  for (const auto& [name, value] : o) names += std::string(name) + ",";
  EXPECT_EQ(names, "a,c,\xC3\xA9,");
}

}  // namespace
