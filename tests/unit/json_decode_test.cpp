// Decoding: the grammar, texts, nesting limits and the pull reader.
#include "ha/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <random>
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
// Grammar

TEST(JsonGrammar, RefusesWhatIsNotExactlyOneValue) {
  // A tab or line feed is white space between tokens, yet a raw one inside a string is refused;
  // the byte order mark before {} is not skipped either.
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
  auto v = ha::json::parse(" \t\r\n{ \"a\" :\n[ 1 , true , null ] , \"b\":\"\\/\"}\n ");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, Value(Object{{"a", Array{1.0, true, nullptr}}, {"b", "/"}}));
}

TEST(JsonGrammar, ErrorsNameTheOffendingCharacter) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The first two inputs end too soon and have no character to name. An unprintable one is written
  // as hex, so a raw line feed shows as \x0a.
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

// Where decoding stopped is shown to the operator (line and column of a
// settings file): at the offending byte, at the start of a literal or an
// escape that is wrong, after a number too large, at the end of the input.
TEST(JsonGrammar, ErrorsStopAtTheOffendingToken) {
  struct Case {
    const char* in;
    const char* error;
    std::size_t offset;
  };
  // The character in the message and the offset can differ. In [trux] the message names x at byte
  // 4 while the offset is 1, where the literal began; for 1e999 in the nested arrays it is 7, just
  // past the number that started at 2.
  const Case cases[] = {
      {"[tru", "unexpected end of JSON input", 1},
      {"[trux]", "invalid character 'x' in literal true", 1},
      {"[1,-]", "invalid character ']' in numeric literal", 4},
      {"[1.]", "invalid character ']' in numeric literal", 3},
      {"[1e+", "unexpected end of JSON input", 4},
      {"\"ab\\q\"", "invalid character 'q' in string escape code", 3},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape", 1},
      {"\"\\u12", "unexpected end of JSON input", 1},
      {"\"abc", "unexpected end of JSON input", 4},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1,2}", "invalid character '2' looking for beginning of object key string", 7},
      {"  [1 2]", "invalid character '2' after array element", 5},
      {"[[1e999]]", "json: number 1e999 is out of range for a 64-bit float", 7},
      {"[ ", "unexpected end of JSON input", 2},
  };
  for (const Case& c : cases) {
    // The Reader keeps its position after a failed read, so the offset can be compared.
    ha::json::Reader r(c.in);
    auto v = r.readValue();
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.error) << c.in;
    EXPECT_EQ(r.offset(), c.offset) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Objects: members in the byte order of their names, a repeated one keeping
// its last value. Names from a small alphabet share long prefixes, hold zero
// bytes and non-ASCII, and repeat; a map with assignment is the reference.
TEST(JsonObjects, MembersAreSortedByNameAndTheLastDuplicateWins) {
  const std::string pieces[] = {"a", "b", "B", "share_", "abcdefgh", std::string(1, '\0'), "\xC3\xA9", "\x7F", ""};
  // The fixed seed and plain remainders give the same inputs on each run and each standard
  // library, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int round = 0; round < 300; ++round) {
    // About a third of the rounds have 40 to 79 members and the rest 0 to 9, so both small and
    // larger objects are tried.
    const std::size_t members = random() % 3 == 0 ? 40 + random() % 40 : random() % 10;
    std::map<std::string, double> expected;
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      std::string name;
      for (std::size_t k = random() % 5; k > 0; --k) name += pieces[random() % std::size(pieces)];
      if (random() % 2) name += std::to_string(random() % 30);
      // Assignment replaces the earlier value as the parser must; insert would keep the first one.
      expected[name] = static_cast<double>(i);
      if (i != 0) text += ',';
      text += encoded(Value(name)) + ":" + std::to_string(i);
    }
    text += "}";
    auto v = ha::json::parse(text);
    ASSERT_TRUE(v) << v.error().text();
    const Object& o = v->asObject();
    // Stops the test on a different count, as the walk below moves want once per member and could
    // run past the end of the map. The map's order fits because std::string compares bytes as
    // unsigned.
    ASSERT_EQ(o.size(), expected.size()) << text;
    auto want = expected.begin();
    for (const auto& m : o) {
      EXPECT_EQ(m.name, want->first) << text;
      EXPECT_EQ(m.value.asNumber(), want->second) << text;
      ++want;
    }
  }
}

// ---------------------------------------------------------------------------
// Texts

TEST(JsonStrings, DecodingEscapesAndInvalidBytes) {
  struct Case {
    const char* in;
    std::string out;
  };
  // An invalid byte turns into U+FFFD, EF BF BD, on its own: the cut-short E2 82 gives two, and ED
  // BF BF, which would encode a surrogate, gives three. The pair D83D DE00 gives 0x10000 + 0x3D *
  // 0x400 + 0x200 = 0x1F600.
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
    EXPECT_EQ(v->asString(), c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Nesting: bounded, and never bounded by the call stack.

// Runs `body` on a thread with a small stack, where any recursion over 10000
// levels would overflow.
void onSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 64 KiB over 10000 levels leaves about 6 bytes a level, less than a return address on a 64-bit
  // system.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // body is passed by address, which holds because the join below waits for the thread to end. The
  // cast only fits it to void*, and run reads it back as const.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"k":{"k":1}}. The innermost 1 adds no level, as the test below expects kMaxDepth
// of these to be accepted.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s.append(depth, '}');
  return s;
}

TEST(JsonNesting, DeepestAcceptedValueIsHandledWithoutRecursion) {
  for (const std::string& text : {nestedArrays(ha::json::kMaxDepth), nestedObjects(ha::json::kMaxDepth)}) {
    onSmallStack([&] {
      auto v = ha::json::parse(text);
      ASSERT_TRUE(v) << v.error().text();
      // Copying, comparing, encoding and destroying each visit the whole tree, so none of them may
      // use a stack frame per level.
      Value copy = *v;
      EXPECT_TRUE(copy == *v);
      auto out = ha::json::encode(copy);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, text);
      EXPECT_TRUE(ha::json::encodeCanonical(copy));
      ha::json::Reader r(text);
      EXPECT_TRUE(r.skipValue());
      copy = Value();  // destroys one deep tree here, the other at scope end
    });
  }
}

TEST(JsonNesting, OneLevelDeeperIsRefused) {
  for (const std::string& text : {nestedArrays(ha::json::kMaxDepth + 1), nestedObjects(ha::json::kMaxDepth + 1)}) {
    onSmallStack([&] {
      auto v = ha::json::parse(text);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), "json: nesting deeper than 10000 levels");
      ha::json::Reader r(text);
      // Skipping is held to the same limit as reading.
      EXPECT_FALSE(r.skipValue());
    });
  }
}

TEST(JsonNesting, ReaderContainersCountTowardsTheLimit) {
  // One object opened by the reader plus kMaxDepth levels inside it is one too many.
  std::string text = "{\"a\":" + nestedArrays(ha::json::kMaxDepth) + "}";
  ha::json::Reader r(text);
  ASSERT_TRUE(r.beginObject());
  ASSERT_TRUE(r.nextMember());
  // The inner arrays alone would be accepted; the open object makes the count 10001.
  EXPECT_FALSE(r.readValue());
}

// ---------------------------------------------------------------------------
// Reader and records

TEST(JsonReader, ReadsOnlyTheFirstValueUnlessTheEndIsChecked) {
  ha::json::Reader r(R"( {"a":1} trailing garbage)");
  auto v = r.readValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Object{{"a", 1.0}}));
  // readValue stops after the closing brace and does not look at the rest; only this call finds
  // the trailing text.
  EXPECT_FALSE(r.expectEnd());
}

TEST(JsonReader, WalksObjectsAndArrays) {
  ha::json::Reader r(R"({"x":[1,"s",null,true],"y":{"deep":[{}]}})");
  ASSERT_TRUE(r.beginObject());
  // The result has two layers: false outside is an error, false inside is the end of the object.
  // Both are checked before the name is used.
  auto name = r.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "x");
  ASSERT_TRUE(r.beginArray());
  // Asked before each element, since it also settles whether a comma or the closing bracket comes
  // next. After it says no, the array is done and nextMember carries on in the object.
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
  EXPECT_TRUE(r.skipValue());
  name = r.nextMember();
  ASSERT_TRUE(name);
  EXPECT_FALSE(*name);
  EXPECT_TRUE(r.expectEnd());
}

TEST(JsonReader, SkippingStillValidatesButDoesNotConvertNumbers) {
  // Each input is broken inside the member's value, so beginObject and nextMember still succeed
  // and the fault must be found by skipValue.
  for (const char* bad : {R"({"a":[1,]})", R"({"a":"\q"})", "{\"a\":\"\x01\"}", R"({"a":tru})", R"({"a":[)"}) {
    ha::json::Reader r(bad);
    ASSERT_TRUE(r.beginObject());
    ASSERT_TRUE(r.nextMember());
    EXPECT_FALSE(r.skipValue()) << bad;
  }
  // readValue refuses 1e999 as out of range, but its grammar is right and skipping checks no more
  // than that.
  ha::json::Reader r(R"([1e999])");
  EXPECT_TRUE(r.skipValue());
}

}  // namespace
