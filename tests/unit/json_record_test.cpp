// Records: member matching, field rules, strict and whole-text decoding.
#include "ha/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_support.h"

namespace {

using ha::json::Array;
using ha::json::Kind;
using ha::json::Object;
using ha::json::Record;
using ha::json::Value;
using jsontest::canonicalOf;
using jsontest::encoded;

// The target of most tests below, with one member for each field type. The scalars and optionals
// start with recognisable values, so a test can tell an untouched member from one that was set or
// cleared.
struct Sample {
  std::string name = "initial";
  std::int64_t port = 7443;
  bool flag = true;
  std::optional<Object> section = Object{{"kept", 1}};
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"kept"};
  // This name and the next differ only by the underscore, which must keep them apart when letter
  // case is ignored.
  std::string listen_address;
  std::string listenaddress;
};

// Binds each name to a member of `s`, so decoding writes straight into the caller's object. The
// status covers the record and then the end of the text.
ha::Status decodeSample(std::string_view text, Sample& s, bool strict = false) {
  const ha::json::Field fields[] = {
      ha::json::field("name", s.name),
      ha::json::field("port", s.port),
      ha::json::field("flag", s.flag),
      ha::json::field("section", s.section),
      ha::json::field("list", s.list),
      ha::json::field("listen_address", s.listen_address),
      ha::json::field("listenaddress", s.listenaddress),
  };
  ha::json::Reader r(text);
  if (auto st = ha::json::decodeRecord(r, fields, strict, "sample"); !st) return st;
  // Decoding a record stops behind its value, so trailing text is found only by this call.
  return r.expectEnd();
}

TEST(JsonRecords, MemberNamesMatchExactlyOrWithoutLetterCase) {
  struct Case {
    const char* in;
    const char* name;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},
      {R"({"nAmE":"a"})", "a"},
      {R"({"name":"a","Name":"b"})", "b"},  // the later member wins, case variant or not
      {R"({"Name":"b","name":"a"})", "a"},
      {R"({"na_me":"a"})", "initial"},  // '_' is significant
      {R"({"na-me":"a"})", "initial"},
      {R"({"nam":"a"})", "initial"},
      {R"({"namee":"a"})", "initial"},
      {R"({"n\u00c1me":"a"})", "initial"},  // only ASCII letters fold...
  };
  for (const Case& c : cases) {
    // A fresh sample for each case: `initial` afterwards means that no member matched the field.
    Sample s;
    ASSERT_TRUE(decodeSample(c.in, s)) << c.in;
    EXPECT_EQ(s.name, c.name) << c.in;
  }
  // ...plus the two characters that fold to ASCII letters: the Kelvin sign and the long s.
  Sample s;
  // The bytes C5 BF are U+017F, the long s. It stands three times in this key, in place of each
  // `s` of `listen_address`.
  ASSERT_TRUE(decodeSample("{\"li\xC5\xBFten_addre\xC5\xBF\xC5\xBF\":\"ok\",\"flag\":false}", s));
  EXPECT_EQ(s.listen_address, "ok");
  // A table of its own ties the name `key` to `s.name`, because none of the sample's names has a
  // `k`.
  const ha::json::Field kelvin[] = {ha::json::field("key", s.name)};
  // The literal is split after `\xAA` because `E` is a hexadecimal digit and would otherwise
  // become part of the escape.
  ha::json::Reader r("{\"\xE2\x84\xAA" "EY\":\"kelvin\"}");
  ASSERT_TRUE(ha::json::decodeRecord(r, kelvin));
  EXPECT_EQ(s.name, "kelvin");
}

TEST(JsonRecords, AnExactMatchIsPreferredOverAFoldedOne) {
  Sample s;
  // `LISTENADDRESS` equals `listenaddress` once case is ignored, but not `listen_address`, so both
  // values must arrive in their own members.
  ASSERT_TRUE(decodeSample(R"({"listen_address":"a","LISTENADDRESS":"b"})", s));
  EXPECT_EQ(s.listen_address, "a");
  EXPECT_EQ(s.listenaddress, "b");
}

TEST(JsonRecords, NullLeavesScalarsAndClearsOptionals) {
  Sample s;
  // Null means "no change" for a text, number or boolean, which have no empty state, and "absent"
  // for an optional, whose starting value is dropped.
  ASSERT_TRUE(decodeSample(R"({"name":null,"port":null,"flag":null,"section":null,"list":null})", s));
  EXPECT_EQ(s.name, "initial");
  EXPECT_EQ(s.port, 7443);
  EXPECT_TRUE(s.flag);
  EXPECT_FALSE(s.section);
  EXPECT_FALSE(s.list);

  Sample whole;
  // A null in place of the record touches no field at all, so even the optionals keep their
  // values, unlike a null given to the member itself.
  ASSERT_TRUE(decodeSample("null", whole));
  EXPECT_EQ(whole.name, "initial");
  EXPECT_TRUE(whole.section);
}

TEST(JsonRecords, ValuesReplaceFieldsAndUnknownMembersAreSkipped) {
  Sample s;
  ASSERT_TRUE(decodeSample(
      R"({"unknown":{"deep":[1,{"x":null}]},"port":-1,"flag":false,"section":{"b":2},"list":["x",null,"y"],"name":"é"})", s));
  EXPECT_EQ(s.port, -1);
  EXPECT_FALSE(s.flag);
  // The new object replaces the old one and is not merged into it: the starting member `kept` is
  // gone.
  EXPECT_EQ(s.section, (Object{{"b", 2}}));
  // A null among the elements becomes an empty text and keeps its place, so the list still has
  // three entries.
  EXPECT_EQ(s.list, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(s.name, "é");
}

TEST(JsonRecords, WrongTypesAndNonIntegersAreErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Integers are judged by how they are written: `1.0` and `1e3` are refused although their values
  // are whole. 9223372036854775808 is one more than the largest `int64_t`. An element of the wrong
  // type is reported under the list's name but with the element type.
  const Case cases[] = {
      {R"({"port":"7443"})", R"(json: cannot decode string into field "port" of type integer)"},
      {R"({"port":1.0})", R"(json: cannot decode number 1.0 into field "port" of type integer)"},
      {R"({"port":1e3})", R"(json: cannot decode number 1e3 into field "port" of type integer)"},
      {R"({"port":9223372036854775808})", R"(json: cannot decode number 9223372036854775808 into field "port" of type integer)"},
      {R"({"name":1})", R"(json: cannot decode number into field "name" of type string)"},
      {R"({"flag":"true"})", R"(json: cannot decode string into field "flag" of type boolean)"},
      {R"({"section":[]})", R"(json: cannot decode array into field "section" of type object)"},
      {R"({"list":"x"})", R"(json: cannot decode string into field "list" of type list of strings)"},
      {R"({"list":[1]})", R"(json: cannot decode number into field "list" of type string)"},
      {R"([])", "json: cannot decode array into a value of type sample"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto st = decodeSample(c.in, s);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.error) << c.in;
  }
  Sample s;
  // The lowest `int64_t` is accepted although its magnitude alone would not fit, and `-0` counts
  // as an integer with the value 0.
  ASSERT_TRUE(decodeSample(R"({"port":-9223372036854775808})", s));
  EXPECT_EQ(s.port, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(decodeSample(R"({"port":-0})", s));
  EXPECT_EQ(s.port, 0);
}

TEST(JsonRecords, StrictDecodingRefusesUnknownMembersByName) {
  Sample s;
  auto st = decodeSample(R"({"name":"a","extra":1})", s, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(json: unknown field "extra")");
  // The decoded name holds a line feed and a quote, and the message escapes both again.
  st = decodeSample("{\"bad\\n\\\"name\":1}", s, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(json: unknown field "bad\n\"name")");  // one line, whatever the name holds
  // Strict decoding uses the same matching, so a case variant of a known name is not an unknown
  // member.
  EXPECT_TRUE(decodeSample(R"({"NAME":"a"})", s, true));
}

// A whole text as one record: null keeps every field, white space may
// surround it, and anything else after it is refused.
TEST(JsonRecords, WholeTextDecoding) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
    const char* name;   // the field afterwards
  };
  // In the two cases with text after the record the field is `b` although decoding fails: the
  // record is read and stored before the rest is checked. A caller must not take an error to mean
  // that the fields are unchanged.
  const Case cases[] = {
      {R"( {"name":"b"} )", "", "b"},
      {" null\n", "", "initial"},
      {R"({"name":"b"} {})", "invalid character '{' after top-level value", "b"},
      {R"({"name":"b"}x)", "invalid character 'x' after top-level value", "b"},
      {"", "unexpected end of JSON input", "initial"},
      {"nul", "unexpected end of JSON input", "initial"},
      {R"(["name"])", "json: cannot decode array into a value of type sample", "initial"},
      {R"({"name":1})", R"(json: cannot decode number into field "name" of type string)", "initial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sample s;
    const ha::json::Field fields[] = {ha::json::field("name", s.name)};
    auto st = ha::json::decodeWholeRecord(c.text, fields, "sample");
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    // Checked after success and failure alike.
    EXPECT_EQ(s.name, c.name);
  }
}

}  // namespace
