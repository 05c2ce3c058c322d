/*
 * Exercises the JSON dialect from text to value and back: number and text forms, grammar, layout,
 * value semantics, nesting limits, the pull reader and decoding into records. Most tests run a
 * table of inputs through `parse`, `encode` or `encodeCanonical` and compare whole texts, with
 * errors turned into text by two small helpers. The nesting tests run on a thread with a small
 * stack, so that recursion by depth would crash them. The reader tests depend on call order: open
 * a container, ask for the next member or element, consume its value, ask again. Each record case
 * decodes into a fresh `Sample` whose starting values show what was left alone.
 */
#include "ha/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using ha::json::Array;
using ha::json::Kind;
using ha::json::Object;
using ha::json::Record;
using ha::json::Value;

// Failures of parsing and of encoding both come back as text, so a table can compare strings and a
// mismatch prints the reason.
std::string canonicalOf(std::string_view text) {
  auto v = ha::json::parse(text);
  if (!v) return "ERROR " + v.error().text();
  auto out = ha::json::encodeCanonical(*v);
  return out ? *out : "ERROR " + out.error().text();
}

// The plain counterpart: it starts from a value and not from text, so it can be given what no JSON
// text decodes to, such as NaN or a `Record`.
std::string encoded(const Value& v, ha::json::EncodeOptions opts = {}) {
  auto out = ha::json::encode(v, opts);
  return out ? *out : "ERROR " + out.error().text();
}

// ---------------------------------------------------------------------------
// Numbers: the shortest digits, laid out as the canonical form wants them.

TEST(JsonNumbers, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Three things are pinned down: rounding to the nearest double, the fewest digits that read back
  // to it, and the layout. For example `12345678901234567890` needs only 17 digits and is filled
  // up with zeros, whereas `123456789012345678901234567890` is above 1e21 and takes an exponent.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"1E+0", "1"},
      {"10e-1", "1"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"0.00000123", "0.00000123"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"1e20", "100000000000000000000"},
      {"999999999999999999999", "1e+21"},  // rounds up to 1e21, so exponent form
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"123.456", "123.456"},
      {"5e-324", "5e-324"},
      {"2.5e-324", "5e-324"},  // rounds to the smallest subnormal, not to zero
      {"2e-300", "2e-300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0e5", "0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},  // halfway: ties to even
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"100000000000000000000000", "1e+23"},
      {"[1,1.0,1e0]", "[1,1,1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalOf(c.in), c.out) << c.in;
}

TEST(JsonNumbers, OverflowIsAnError) {
  // Underflow and overflow are treated differently: `1e-400` above quietly becomes 0, while a
  // literal beyond the largest double is refused instead of turning into infinity.
  for (const char* in : {"1e400", "-1e400", "1.8e308", "[1e999]"}) {
    auto v = ha::json::parse(in);
    ASSERT_FALSE(v) << in;
    EXPECT_NE(v.error().text().find("out of range"), std::string::npos) << v.error().text();
  }
}

TEST(JsonNumbers, FormatNumberRoundTripsEveryMagnitude) {
  // Walk the exponent range with awkward mantissas; every text must read back exactly.
  for (int e = -324; e <= 308; ++e) {
    // The longer mantissas need 16 or 17 significant digits, and 9.999999999999999 lies just below
    // the next power of ten, where a sloppy writer would round up to it.
    for (double m : {1.0, 1.2345678901234567, 9.999999999999999, 3.0000000000000004}) {
      double d = m * std::pow(10.0, e);
      // Products that underflow to zero or overflow to infinity are no use here: zero has no
      // magnitude to check and infinity cannot be encoded.
      if (!std::isfinite(d) || d == 0) continue;
      std::string text = ha::json::formatNumber(d);
      auto back = ha::json::parse(text);
      ASSERT_TRUE(back) << text;
      // Exact equality is intended; a tolerance would hide a missing last digit.
      EXPECT_EQ(back->asNumber(), d) << text;
      bool exponent = text.find('e') != std::string::npos;
      // Ties the layout to the value: an exponent appears exactly when `d` is below 1e-6 or at
      // least 1e21.
      EXPECT_EQ(exponent, d < 1e-6 || d >= 1e21) << text;
    }
  }
}

TEST(JsonNumbers, NotANumberCannotBeEncoded) {
  // JSON has no spelling for NaN or the infinities, so encoding reports an error that names the
  // value.
  EXPECT_EQ(encoded(Value(std::nan(""))), "ERROR json: unsupported value: NaN");
  EXPECT_EQ(encoded(Array{1, std::numeric_limits<double>::infinity()}), "ERROR json: unsupported value: +Inf");
  EXPECT_FALSE(ha::json::encodeCanonical(Object{{"a", -std::numeric_limits<double>::infinity()}}));
}

TEST(JsonNumbers, IntegersOfRecordsArePlainAndGoThroughAFloatOnlyInTheCanonicalText) {
  // The value is kept as an integer, so it survives plain encoding in full. Canonical text has to
  // match what a decoded number would give, and therefore goes through the nearest double: the
  // digits after the seventeenth, 89, come out as 00.
  Value big(std::int64_t{1234567890123456789});
  EXPECT_EQ(encoded(big), "1234567890123456789");
  EXPECT_EQ(*ha::json::encodeCanonical(big), "1234567890123456800");
  EXPECT_EQ(encoded(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

// ---------------------------------------------------------------------------
// Grammar

TEST(JsonGrammar, RefusesWhatIsNotExactlyOneValue) {
  // The list covers empty input, malformed and non-finite numbers, misspelt literals, stray and
  // missing separators, bad escapes, unclosed containers, extra text after a value, raw control
  // characters in texts, comments and a byte order mark.
  const char* bad[] = {
      "",       "   ",      "1.",       ".5",       "01",        "-01",         "+1",       "-",
      "1e",     "1e+",      "1.e5",     "inf",      "nan",       "NaN",         "Infinity", "0x10",
      "tru",    "nul",      "True",     "[1,]",     "[,1]",      "[1 2]",       "{,}",      "{\"a\":1,}",
      "{\"a\"}", "{\"a\" 1}", "{1:2}",   "{'a':1}",  "\"abc",     "\"\\x\"",     "\"\\u12G4\"", "\"\\u12\"",
      "1 2",    "{} x",     "[1]]",     "null,",    "[1,2",      "{\"a\":[}",   "\"a\tb\"", "\"\x01\"",
      "\"\x1f\"", "/*c*/1", "\xEF\xBB\xBF{}"};
  for (const char* in : bad) EXPECT_FALSE(ha::json::parse(in)) << in;
}

TEST(JsonGrammar, AcceptsWhiteSpaceAroundAndBetweenTokens) {
  // All four white space characters of JSON occur here: before the value, between its tokens and
  // after it. The escape `\/` decodes to a plain slash.
  auto v = ha::json::parse(" \t\r\n{ \"a\" :\n[ 1 , true , null ] , \"b\":\"\\/\"}\n ");
  ASSERT_TRUE(v) << v.error().text();
  // Parsed numbers compare equal to doubles, hence `1.0` in the expected array.
  EXPECT_EQ(*v, Value(Object{{"a", Array{1.0, true, nullptr}}, {"b", "/"}}));
}

TEST(JsonGrammar, ErrorsNameTheOffendingCharacter) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Input that stops early is reported as an unexpected end; otherwise the message names the
  // character and what the parser had just read or was looking for. A raw line feed appears as
  // `\x0a`, which keeps the message on one line.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} }", "invalid character '}' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"\"\n\"", "invalid character '\\x0a' in string literal"},
  };
  for (const Case& c : cases) {
    auto v = ha::json::parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.error) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Texts

TEST(JsonStrings, EscapingInRecordsAndInTheCanonicalText) {
  struct Case {
    std::string in;
    // With the default options `<`, `>` and `&` are escaped too, so `x<y>&z` grows by five
    // characters for each of the three.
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
    // The value takes a `std::string`, so the case with NUL bytes reaches the encoder at its full
    // length.
    EXPECT_EQ(encoded(Value(c.in)), c.record) << c.in;
    EXPECT_EQ(*ha::json::encodeCanonical(Value(c.in)), c.canonical) << c.in;
    // The one-pass canonical text must equal the encode, decode, encode-without-HTML round trip.
    auto decoded = ha::json::parse(c.record);
    ASSERT_TRUE(decoded) << c.record;
    // Turning off `escapeHTML` affects only those three characters. U+2028 and U+2029 are still
    // escaped, as the canonical column expects.
    EXPECT_EQ(encoded(*decoded, {.escapeHTML = false}), c.canonical) << c.in;
  }
}

TEST(JsonStrings, LongTextsEscapeAlikeAtEveryOffset) {
  // Long texts are written in slices and plain ASCII a word at a time: an
  // escape, a sequence or a bad byte must come out the same wherever it falls,
  // across a word or a slice boundary included.
  struct Piece {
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
    // Lengths just below, on and just above a multiple of 8 or 1024 move the piece across each
    // boundary. Eight pieces, sixteen offsets and five tails give 640 inputs.
    for (std::size_t before : {0, 1, 7, 8, 9, 1015, 1016, 1017, 1020, 1021, 1022, 1023, 1024, 1025, 2047, 2048}) {
      for (std::size_t after : {0, 1, 5, 8, 1030}) {
        const std::string in = std::string(before, 'a') + p.in + std::string(after, 'b');
        // The expected text is put together without the encoder: quote, padding, expected middle,
        // padding, quote.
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
  // Six output characters for each input byte is the largest growth among these cases, kept up
  // here for 3000 bytes in a row.
  for (int k = 0; k < 3000; ++k) {
    wide += '\x01';
    wideOut += "\\u0001";
  }
  EXPECT_EQ(encoded(Value(wide)), wideOut + "\"");
  std::string seps, sepsOut = "\"";
  // 4500 bytes of three-byte sequences with no ASCII between them; since 1024 is not a multiple of
  // 3, some sequence crosses that offset.
  for (int k = 0; k < 1500; ++k) {
    seps += "\xE2\x80\xA9";
    sepsOut += "\\u2029";
  }
  EXPECT_EQ(encoded(Value(seps)), sepsOut + "\"");
}

TEST(JsonStrings, KeysAreEscapedLikeValues) {
  // The integer after the key shows that only the key is affected by the choice of encoding.
  EXPECT_EQ(encoded(Object{{"<k>\n", 1}}), R"({"\u003ck\u003e\n":1})");
  EXPECT_EQ(*ha::json::encodeCanonical(Object{{"<k>\n", 1}}), R"({"<k>\n":1})");
}

TEST(JsonStrings, DecodingEscapesAndInvalidBytes) {
  struct Case {
    const char* in;
    std::string out;
  };
  // A high and a low surrogate escape join into one character: D83D gives 0x3D and DE00 gives
  // 0x200, so 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600, four bytes in UTF-8. A surrogate without
  // its partner becomes U+FFFD and does not swallow what follows. Raw invalid bytes are replaced
  // one by one, as in encoding, and do not make the parse fail.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},                           // lone high
      {R"("\udc00x")", "\xEF\xBF\xBDx"},                         // lone low
      {R"("\ud800x")", "\xEF\xBF\xBDx"},                         // high, then no escape
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // second high pairs with the low
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},                 // the following escape stands alone
      {"\"a\xFF\xFEz\"", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xBF\xBF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC3\xA9\x7f\"", "\xC3\xA9\x7f"},
  };
  for (const Case& c : cases) {
    auto v = ha::json::parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    // Compared as `std::string`, so a decoded NUL counts as a character and does not end the
    // comparison.
    EXPECT_EQ(v->asString(), c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Layout

TEST(JsonLayout, ObjectsSortByBytesAndTheLaterDuplicateWins) {
  // Keys compare byte by byte, not by alphabet or locale: capitals come before small letters and
  // non-ASCII characters after both.
  EXPECT_EQ(canonicalOf(R"({"é":1,"aa":2,"a":3,"B":4})"), "{\"B\":4,\"a\":3,\"aa\":2,\"\xC3\xA9\":1}");
  // The later value wins, and the key still appears only once.
  EXPECT_EQ(canonicalOf(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  EXPECT_EQ(canonicalOf(R"([{"z":1,"y":[{"d":0,"c":0}]},{"b":1,"a":1}])"), R"([{"y":[{"c":0,"d":0}],"z":1},{"a":1,"b":1}])");
  // The input's spacing leaves no trace, and `1.0` becomes `1`.
  EXPECT_EQ(canonicalOf(R"({"b": 1.0, "a": "x<y"})"), R"({"a":"x<y","b":1})");
}

TEST(JsonLayout, RecordsKeepDeclaredOrderExceptInTheCanonicalText) {
  // `zeta` appears twice on purpose: the plain encoding writes a record as it was listed, and the
  // canonical one must reduce it to what an object would hold.
  Value rec(Record{{"zeta", 1}, {"alpha", Object{{"y", 1}, {"x", 2}}}, {"zeta", 3}});
  EXPECT_EQ(encoded(rec), R"({"zeta":1,"alpha":{"x":2,"y":1},"zeta":3})");
  // As the decoded form would be: sorted, the last of a repeated name kept.
  EXPECT_EQ(*ha::json::encodeCanonical(rec), R"({"alpha":{"x":2,"y":1},"zeta":3})");
}

TEST(JsonLayout, IndentedFormMatchesTheUsualPrettyPrinter) {
  // Covers empty and filled containers inside both an object and a list, since each combination
  // has its own line breaks.
  Value v(Record{{"ok", true},
                 {"empty_object", Object{}},
                 {"empty_list", Array{}},
                 {"list", Array{1, "two", Array{}, Object{{"k", nullptr}}}},
                 {"nested", Record{{"a", Object{{"b", Array{false}}}}}}});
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
  // The same value without options: member order is unchanged, only the white space is gone.
  EXPECT_EQ(encoded(v), R"({"ok":true,"empty_object":{},"empty_list":[],"list":[1,"two",[],{"k":null}],"nested":{"a":{"b":[false]}}})");
  // A default-made value is null, and the indent has no effect on a scalar.
  EXPECT_EQ(encoded(Value(), {.indent = 2}), "null");
}

// ---------------------------------------------------------------------------
// Value semantics

TEST(JsonValue, CopiesAreDeepAndAssignmentSurvivesAliasing) {
  Value a(Object{{"list", Array{1, "x", Object{{"k", true}}}}});
  Value b = a;
  // Growing the list inside `b` must not reach `a`, which still has its three elements.
  b.asObject()["list"].asArray().push_back(2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("list")->asArray().size(), 3u);

  // Assigning a value from inside itself must not read freed memory.
  Value c = a;
  // The source is a part of the destination, so it has to be secured before the old content of `c`
  // is released.
  c = c.asObject()["list"];
  EXPECT_EQ(c, a.asObject()["list"]);
  Value d = a;
  // The same with a move and one level deeper: element 2 is the object with `k`, and its owner is
  // replaced by it.
  d = std::move(d.asObject()["list"].asArray()[2]);
  EXPECT_EQ(d, Value(Object{{"k", true}}));

  Value moved = std::move(b);
  EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  // Three original elements plus the one added to `b` above: the move carried the changed content
  // over.
  EXPECT_EQ(moved.find("list")->asArray().size(), 4u);
}

TEST(JsonValue, EqualityComparesContentAndTreatsIntegersAsNumbers) {
  // An integer and a double compare by numeric value, so a value built in code can equal a parsed
  // one.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
  // The kind counts as well: an object and a record with the same members are different values.
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Record{{"a", 1}}));
  EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
  // The parsed text lists `b` first and the expected object lists `a` first; order does not matter
  // for objects, as it does for the arrays above.
  EXPECT_EQ(*ha::json::parse(R"({"b":[1,{"c":null}],"a":"x"})"), Value(Object{{"a", "x"}, {"b", Array{1, Object{{"c", nullptr}}}}}));
}

// ---------------------------------------------------------------------------
// Nesting: bounded, and never bounded by the call stack.

// Runs `body` on a thread with a small stack, where any recursion over 10000
// levels would overflow.
void onSmallStack(const std::function<void()>& body) {
  // The stack size is an attribute that must be set before the thread is created. With 64 KiB,
  // 10000 nested calls would have less than 7 bytes each, so a function that recursed once per
  // level could not finish.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  // Without captures this lambda converts to the plain function pointer that `pthread_create`
  // takes; the body travels through the `void*` argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread argument is not const, hence the cast; `run` turns it back into a const pointer
  // before the call. The assertion returns on failure, so this function has to return void.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // Waiting here keeps `body`, and the locals it captured by reference, alive until the thread has
  // finished with them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Depth 2 gives `[[]]`: the innermost array is empty and counts as a level.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives `{"k":{"k":1}}`. The number in the middle adds no level, so both builders reach
// the limit at the same depth.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s.append(depth, '}');
  return s;
}

TEST(JsonNesting, DeepestAcceptedValueIsHandledWithoutRecursion) {
  // Exactly at the limit, once with arrays and once with objects.
  for (const std::string& text : {nestedArrays(ha::json::kMaxDepth), nestedObjects(ha::json::kMaxDepth)}) {
    onSmallStack([&] {
      auto v = ha::json::parse(text);
      ASSERT_TRUE(v) << v.error().text();
      // Parsing, copying, comparing, both encodings, skipping and destruction all run inside the
      // small stack, so each of them must walk the tree without a call per level.
      Value copy = *v;
      EXPECT_TRUE(copy == *v);
      auto out = ha::json::encode(copy);
      ASSERT_TRUE(out);
      // The builders write no white space and use one key per object, so the compact encoding must
      // return the input unchanged.
      EXPECT_EQ(*out, text);
      EXPECT_TRUE(ha::json::encodeCanonical(copy));
      ha::json::Reader r(text);
      EXPECT_TRUE(r.skipValue());
      copy = Value();  // destroys one deep tree here, the other at scope end
    });
  }
}

TEST(JsonNesting, OneLevelDeeperIsRefused) {
  // The extra level must give an ordinary error and not a crash, so this runs on the small stack
  // as well.
  for (const std::string& text : {nestedArrays(ha::json::kMaxDepth + 1), nestedObjects(ha::json::kMaxDepth + 1)}) {
    onSmallStack([&] {
      auto v = ha::json::parse(text);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), "json: nesting deeper than 10000 levels");
      ha::json::Reader r(text);
      // Skipping builds no value but keeps to the same depth limit.
      EXPECT_FALSE(r.skipValue());
    });
  }
}

TEST(JsonNesting, ReaderContainersCountTowardsTheLimit) {
  // One object opened by the reader plus kMaxDepth levels inside it is one too many.
  std::string text = "{\"a\":" + nestedArrays(ha::json::kMaxDepth) + "}";
  ha::json::Reader r(text);
  // The object opened here already uses one level. The arrays in its member would fit by
  // themselves, but together they make `kMaxDepth` + 1.
  ASSERT_TRUE(r.beginObject());
  ASSERT_TRUE(r.nextMember());
  EXPECT_FALSE(r.readValue());
}

// ---------------------------------------------------------------------------
// Reader and records

TEST(JsonReader, ReadsOnlyTheFirstValueUnlessTheEndIsChecked) {
  ha::json::Reader r(R"( {"a":1} trailing garbage)");
  // The reader stops right behind the closing brace, so what follows does not disturb this call;
  // `expectEnd` then passes over the space and fails on the text.
  auto v = r.readValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Object{{"a", 1.0}}));
  EXPECT_FALSE(r.expectEnd());
}

TEST(JsonReader, WalksObjectsAndArrays) {
  ha::json::Reader r(R"({"x":[1,"s",null,true],"y":{"deep":[{}]}})");
  ASSERT_TRUE(r.beginObject());
  auto name = r.nextMember();
  // Two layers: the result says whether reading worked, and the optional in it is empty once the
  // object has ended.
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "x");
  ASSERT_TRUE(r.beginArray());
  // Asked before each element. The answer false also takes the reader past the closing bracket,
  // which is why the next call can go on with the outer object.
  ASSERT_TRUE(*r.hasNextElement());
  EXPECT_EQ(*r.readNumber(), 1.0);
  ASSERT_TRUE(*r.hasNextElement());
  EXPECT_EQ(*r.readString(), "s");
  ASSERT_TRUE(*r.hasNextElement());
  EXPECT_TRUE(r.readNull());
  ASSERT_TRUE(*r.hasNextElement());
  EXPECT_EQ(*r.readBool(), true);
  EXPECT_FALSE(*r.hasNextElement());
  name = r.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "y");
  // The value of `y` must be consumed before the next member is asked for; skipping does this for
  // the whole nested value at once.
  EXPECT_TRUE(r.skipValue());
  name = r.nextMember();
  ASSERT_TRUE(name);
  // A successful result without a name marks the end of the object, which is not an error.
  EXPECT_FALSE(*name);
  EXPECT_TRUE(r.expectEnd());
}

TEST(JsonReader, SkippingStillValidatesButDoesNotConvertNumbers) {
  // Each fault lies inside the member's value, so opening the object and reading the name succeed
  // and only the skip can fail: a trailing comma, an unknown escape, a raw control character, a
  // cut literal and an array that is never closed.
  for (const char* bad : {R"({"a":[1,]})", R"({"a":"\q"})", "{\"a\":\"\x01\"}", R"({"a":tru})", R"({"a":[)"}) {
    ha::json::Reader r(bad);
    ASSERT_TRUE(r.beginObject());
    ASSERT_TRUE(r.nextMember());
    EXPECT_FALSE(r.skipValue()) << bad;
  }
  // `parse` refuses this number as out of range, but skipping checks only its form.
  ha::json::Reader r(R"([1e999])");
  EXPECT_TRUE(r.skipValue());
}

// Covers each field type the decoder is tested with. Starting values other than empty are needed
// to see whether null or a missing member changed anything.
struct Sample {
  std::string name = "initial";
  std::int64_t port = 7443;
  bool flag = true;
  std::optional<Object> section = Object{{"kept", 1}};
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"kept"};
  // These two stay apart only if the underscore counts in name matching.
  std::string listen_address;
  std::string listenaddress;
};

// The fields refer to the members of `s`, which must outlive the call. Errors from the record come
// first; only a good record goes on to the check for trailing text.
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
  // The last argument is the type name that appears in the error when the text is not an object,
  // as in "a value of type sample".
  if (auto st = ha::json::decodeRecord(r, fields, strict, "sample"); !st) return st;
  return r.expectEnd();
}

TEST(JsonRecords, MemberNamesMatchExactlyOrWithoutLetterCase) {
  struct Case {
    const char* in;
    const char* name;
  };
  // Matching ignores ASCII letter case only; length, separators and other characters must agree.
  // Members are applied in text order, so of `name` and `Name` the later one decides, whichever
  // spelling it has.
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
    Sample s;
    ASSERT_TRUE(decodeSample(c.in, s)) << c.in;
    EXPECT_EQ(s.name, c.name) << c.in;
  }
  // ...plus the two characters that fold to ASCII letters: the Kelvin sign and the long s.
  Sample s;
  // Three long s characters, two bytes each, make this key longer in bytes than the field name it
  // matches, so lengths cannot be compared in bytes.
  ASSERT_TRUE(decodeSample("{\"li\xC5\xBFten_addre\xC5\xBF\xC5\xBF\":\"ok\",\"flag\":false}", s));
  EXPECT_EQ(s.listen_address, "ok");
  const ha::json::Field kelvin[] = {ha::json::field("key", s.name)};
  // E2 84 AA is U+212A, the Kelvin sign. Ending the literal there keeps `E` out of the hexadecimal
  // escape.
  ha::json::Reader r("{\"\xE2\x84\xAA" "EY\":\"kelvin\"}");
  ASSERT_TRUE(ha::json::decodeRecord(r, kelvin));
  EXPECT_EQ(s.name, "kelvin");
}

TEST(JsonRecords, AnExactMatchIsPreferredOverAFoldedOne) {
  Sample s;
  // Both names are known and differ by the underscore, so neither value may land in the other's
  // member.
  ASSERT_TRUE(decodeSample(R"({"listen_address":"a","LISTENADDRESS":"b"})", s));
  EXPECT_EQ(s.listen_address, "a");
  EXPECT_EQ(s.listenaddress, "b");
}

TEST(JsonRecords, NullLeavesScalarsAndClearsOptionals) {
  Sample s;
  // Null is accepted for each field type. Scalars keep their value, and the two optionals end up
  // empty.
  ASSERT_TRUE(decodeSample(R"({"name":null,"port":null,"flag":null,"section":null,"list":null})", s));
  EXPECT_EQ(s.name, "initial");
  EXPECT_EQ(s.port, 7443);
  EXPECT_TRUE(s.flag);
  EXPECT_FALSE(s.section);
  EXPECT_FALSE(s.list);

  Sample whole;
  ASSERT_TRUE(decodeSample("null", whole));
  EXPECT_EQ(whole.name, "initial");
  // Here null stands for the whole record, so no member is visited and the optional is not
  // cleared.
  EXPECT_TRUE(whole.section);
}

TEST(JsonRecords, ValuesReplaceFieldsAndUnknownMembersAreSkipped) {
  Sample s;
  ASSERT_TRUE(decodeSample(
      R"({"unknown":{"deep":[1,{"x":null}]},"port":-1,"flag":false,"section":{"b":2},"list":["x",null,"y"],"name":"é"})", s));
  EXPECT_EQ(s.port, -1);
  EXPECT_FALSE(s.flag);
  // The parentheses keep the comma-bearing braces inside one macro argument, and the expected
  // object shows that the earlier `kept` member was replaced.
  EXPECT_EQ(s.section, (Object{{"b", 2}}));
  // The null element is stored as an empty text and not dropped.
  EXPECT_EQ(s.list, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(s.name, "é");
}

TEST(JsonRecords, WrongTypesAndNonIntegersAreErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Messages give the JSON type found, the field and the type wanted; for a refused integer they
  // also quote the number as written. The last two cases fail outside any field: one because the
  // text is not an object, the other in `expectEnd`.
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
  // Both ends of the integer rule: the lowest `int64_t` fits, one above the highest was refused in
  // the table.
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
  // Here the text itself carries the escapes `\n` and `\"`. They are decoded for matching and
  // escaped again for the message.
  st = decodeSample("{\"bad\\n\\\"name\":1}", s, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(json: unknown field "bad\n\"name")");  // one line, whatever the name holds
  // Strictness concerns unknown names only, and `NAME` still matches `name`.
  EXPECT_TRUE(decodeSample(R"({"NAME":"a"})", s, true));
}

}  // namespace
