// Encoding: escaping, member order and layout, plain and canonical.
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

// ---------------------------------------------------------------------------
// Texts

TEST(JsonStrings, EscapingInRecordsAndInTheCanonicalText) {
  struct Case {
    // A `std::string` and not a `const char*`, so that an input can hold a NUL byte. The case that
    // starts with `\0` passes its length, 3, because the constructor without a length would stop
    // at the first byte.
    std::string in;
    std::string record;     // default encoding
    std::string canonical;  // HTML characters left alone
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"x<y>&z", R"("x\u003cy\u003e\u0026z")", "\"x<y>&z\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each byte that does not begin a valid sequence becomes one U+FFFD.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\"", "\"a\xEF\xBF\xBDz\""},
      {"\x80", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // cut short
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong NUL
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(Value(c.in)), c.record) << c.in;
    EXPECT_EQ(*ha::json::encodeCanonical(Value(c.in)), c.canonical) << c.in;
    // The one-pass canonical text must equal the encode, decode, encode-without-HTML round trip.
    auto decoded = ha::json::parse(c.record);
    ASSERT_TRUE(decoded) << c.record;
    EXPECT_EQ(encoded(*decoded, {.escapeHTML = false}), c.canonical) << c.in;
  }
}

TEST(JsonStrings, LongTextsEscapeAlikeAtEveryOffset) {
  // Long texts are written in slices and plain ASCII a word at a time: an
  // escape, a sequence or a bad byte must come out the same wherever it falls,
  // across a word or a slice boundary included.
  struct Piece {
    // None of the three texts has quotes around it; `quoted` adds them together with the padding.
    std::string in;
    std::string record;
    std::string canonical;
  };
  const Piece pieces[] = {
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"<&>", "\\u003c\\u0026\\u003e", "<&>"},
      {"\"\\", "\\\"\\\\", "\\\"\\\\"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7f", "\x7f", "\x7f"},
  };
  for (const Piece& p : pieces) {
    // The offsets gather around 8, 1024 and 2048. With 1022 bytes in front, the three bytes of
    // U+2028 take offsets 1022 to 1024, so the sequence lies across the 1024 mark.
    for (std::size_t before : {0, 1, 7, 8, 9, 1015, 1016, 1017, 1020, 1021, 1022, 1023, 1024, 1025, 2047, 2048}) {
      // A tail of 0 puts the piece right before the closing quote, where a cut-short sequence
      // meets the end of the text. A tail of 1030 makes the text run on past a further 1024 bytes.
      for (std::size_t after : {0, 1, 5, 8, 1030}) {
        const std::string in = std::string(before, 'a') + p.in + std::string(after, 'b');
        // Builds the expected text from the same two counts as the input. The padding letters need
        // no escape, so only the middle differs between the two encodings.
        auto quoted = [&](const std::string& middle) {
          std::string q = "\"";
          q.append(before, 'a').append(middle).append(after, 'b').push_back('"');
          return q;
        };
        EXPECT_EQ(encoded(Value(in)), quoted(p.record)) << before << "+" << after;
        EXPECT_EQ(*ha::json::encodeCanonical(Value(in)), quoted(p.canonical)) << before << "+" << after;
      }
    }
  }
  // Every byte at its widest, for more than a slice.
  std::string wide, wideOut = "\"";
  // Each input byte grows to six characters, so 3000 bytes become 18000 between the quotes. Output
  // space reckoned from the input length alone would not be enough.
  for (int k = 0; k < 3000; ++k) {
    wide += '\x01';
    wideOut += "\\u0001";
  }
  EXPECT_EQ(encoded(Value(wide)), wideOut + "\"");
  std::string seps, sepsOut = "\"";
  // Three does not divide 1024, so a separator is bound to straddle that offset: 341 of them fill
  // 1023 bytes and the next one takes offsets 1023 to 1025.
  for (int k = 0; k < 1500; ++k) {
    seps += "\xE2\x80\xA9";
    sepsOut += "\\u2029";
  }
  EXPECT_EQ(encoded(Value(seps)), sepsOut + "\"");
}

TEST(JsonStrings, KeysAreEscapedLikeValues) {
  // The key takes the same path as a text value: HTML characters escaped by default and bare in
  // the canonical form, the line feed escaped in both.
  EXPECT_EQ(encoded(Object{{"<k>\n", 1}}), R"({"\u003ck\u003e\n":1})");
  EXPECT_EQ(*ha::json::encodeCanonical(Object{{"<k>\n", 1}}), R"({"<k>\n":1})");
}

// ---------------------------------------------------------------------------
// Layout

TEST(JsonLayout, ObjectsSortByBytesAndTheLaterDuplicateWins) {
  // Order goes by unsigned byte: `B` is 0x42, `a` is 0x61 and `é` starts with 0xC3. A key that is
  // a prefix of another, as `a` is of `aa`, comes first.
  EXPECT_EQ(canonicalOf(R"({"é":1,"aa":2,"a":3,"B":4})"), "{\"B\":4,\"a\":3,\"aa\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(canonicalOf(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  // Sorting reaches objects at every depth of the value, while array elements stay where they
  // were.
  EXPECT_EQ(canonicalOf(R"([{"z":1,"y":[{"d":0,"c":0}]},{"b":1,"a":1}])"), R"([{"y":[{"c":0,"d":0}],"z":1},{"a":1,"b":1}])");
  EXPECT_EQ(canonicalOf(R"({"b": 1.0, "a": "x<y"})"), R"({"a":"x<y","b":1})");
}

TEST(JsonLayout, RecordsKeepDeclaredOrderExceptInTheCanonicalText) {
  // A `Record` may hold one name twice and keeps both members. The `Object` inside it is sorted by
  // itself, so `x` comes before `y` even in the plain encoding.
  Value rec(Record{{"zeta", 1}, {"alpha", Object{{"y", 1}, {"x", 2}}}, {"zeta", 3}});
  EXPECT_EQ(encoded(rec), R"({"zeta":1,"alpha":{"x":2,"y":1},"zeta":3})");
  // As the decoded form would be: sorted, the last of a repeated name kept.
  EXPECT_EQ(*ha::json::encodeCanonical(rec), R"({"alpha":{"x":2,"y":1},"zeta":3})");
}

TEST(JsonLayout, IndentedFormMatchesTheUsualPrettyPrinter) {
  Value v(Record{{"ok", true},
                 {"empty_object", Object{}},
                 {"empty_list", Array{}},
                 {"list", Array{1, "two", Array{}, Object{{"k", nullptr}}}},
                 {"nested", Record{{"a", Object{{"b", Array{false}}}}}}});
  // Empty containers stay on one line as `{}` and `[]`, at the top and inside a list alike, and no
  // line feed follows the last brace.
  EXPECT_EQ(encoded(v, {.indent = 2}),
            "{\n"
            "  \"ok\": true,\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    [],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": {\n"
            "      \"b\": [\n"
            "        false\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  // Without an indent the same value has no white space at all, not even after a colon.
  EXPECT_EQ(encoded(v), R"({"ok":true,"empty_object":{},"empty_list":[],"list":[1,"two",[],{"k":null}],"nested":{"a":{"b":[false]}}})");
  EXPECT_EQ(encoded(Value(), {.indent = 2}), "null");
}

}  // namespace
