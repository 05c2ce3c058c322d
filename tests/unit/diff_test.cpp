/*
 * Checks the comparison of two shared configurations, which reports added, removed and changed
 * paths for each section. Small helpers turn JSON text into sections and reduce changes to their
 * paths, so that the main table can state plain lists. Further tests cover the output with and
 * without values, very deep nesting, a large input, and what counts as empty. The peer's side is
 * passed first and is the old state; the local side is the new one.
 */
#include "ha/diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using ha::json::Object;
using Paths = std::vector<std::string>;

// The text `null` yields an absent section, which differs from the present but empty `{}`. Text
// that does not parse fails the test and then counts as absent, so the caller can carry on.
std::optional<Object> section(std::string_view text) {
  auto v = ha::json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v || v->isNull()) return std::nullopt;
  return v->asObject();
}

Paths paths(const std::vector<ha::Change>& changes) {
  Paths out;
  for (const auto& c : changes) out.push_back(c.path);
  return out;
}

ha::SharedConfig samba(std::string_view text) { return {section(text), std::nullopt}; }

TEST(DiffConfigs, SectionPairs) {
  struct Case {
    const char* name;
    const char* peer;   // before
    const char* local;  // after
    // Paths are JSON Pointers: a slash in a name becomes `~1` and a tilde `~0`. The empty path
    // means the section itself, while `/` is a member with an empty name. Arrays are compared by
    // index, so growing from two elements to four adds `/a/2` and `/a/3`. Sorting uses the bytes
    // of the full path, and a blank sorts before a slash, so `/a b` precedes `/a/x`.
    Paths added, removed, changed;
  } cases[] = {
      {"equal", R"({"a":1,"b":{"c":[1,"x"]}})", R"({"b":{"c":[1,"x"]},"a":1})", {}, {}, {}},
      {"both absent", "null", "null", {}, {}, {}},
      {"added member", R"({"a":1})", R"({"a":1,"b":2})", {"/b"}, {}, {}},
      {"removed member", R"({"a":1,"b":2})", R"({"a":1})", {}, {"/b"}, {}},
      {"changed member", R"({"a":1})", R"({"a":2})", {}, {}, {"/a"}},
      {"nested object", R"({"a":{"b":{"c":1,"d":1}}})", R"({"a":{"b":{"c":2,"e":1}}})", {"/a/b/e"}, {"/a/b/d"}, {"/a/b/c"}},
      {"array grows", R"({"a":[1,2]})", R"({"a":[1,2,3,4]})", {"/a/2", "/a/3"}, {}, {}},
      {"array shrinks", R"({"a":[1,2,3]})", R"({"a":[1]})", {}, {"/a/1", "/a/2"}, {}},
      {"nested arrays", R"({"a":[[1,2],[3]]})", R"({"a":[[1,5],[3,4]]})", {"/a/1/1"}, {}, {"/a/0/1"}},
      {"objects in arrays", R"({"m":[{"n":"x"}]})", R"({"m":[{"n":"y","o":null}]})", {"/m/0/o"}, {}, {"/m/0/n"}},
      {"type changes", R"({"a":1,"b":"1","c":{},"d":[],"e":null,"f":true})",
       R"({"a":"1","b":1,"c":[],"d":{},"e":false,"f":1})", {}, {}, {"/a", "/b", "/c", "/d", "/e", "/f"}},
      {"object to scalar is one change", R"({"a":{"b":1,"c":2}})", R"({"a":0})", {}, {}, {"/a"}},
      {"negative zero is not zero", R"({"a":0})", R"({"a":-0})", {}, {}, {"/a"}},
      {"same number written two ways", R"({"a":1.0,"b":1e2})", R"({"a":1,"b":100})", {}, {}, {}},
      {"section added", "null", "{}", {""}, {}, {}},
      {"section removed", R"({"a":1})", "null", {}, {""}, {}},
      {"escaped names", R"({"a/b":1,"m~n":1})", R"({"a/b":2,"m~n":2})", {}, {}, {"/a~1b", "/m~0n"}},
      {"empty name", R"({"":1})", R"({"":2})", {}, {}, {"/"}},
      {"sorted bytewise", R"({})", R"({"b":1,"a b":{"x":1},"a":{"z":1}})", {"/a", "/a b", "/b"}, {}, {}},
      {"sorted across depths", R"({"a":{"x":1},"a b":1})", R"({"a":{"x":2},"a b":2})", {}, {}, {"/a b", "/a/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ha::diffConfigs(samba(c.peer), samba(c.local), false);
    EXPECT_EQ(paths(d.samba.added), c.added);
    EXPECT_EQ(paths(d.samba.removed), c.removed);
    EXPECT_EQ(paths(d.samba.changed), c.changed);
    EXPECT_TRUE(d.squidauth.empty());
    // An empty difference is exactly an equal digest.
    EXPECT_EQ(d.empty(), *ha::digest(samba(c.peer)) == *ha::digest(samba(c.local)));
  }
}

// Without values only paths appear, so a changed password is named but not shown. With them, an
// addition carries `new`, a removal `old`, and a change both.
TEST(DiffConfigs, ValuesOnlyWhenAskedFor) {
  ha::SharedConfig peer{section(R"({"password":"old","gone":1})"), section("{}")};
  ha::SharedConfig local{section(R"({"password":"new"})"), section(R"({"realm":"X"})")};

  auto quiet = ha::toObject(ha::diffConfigs(peer, local, false));
  EXPECT_EQ(*ha::json::encode(quiet),
            R"({"samba":{"added":[],"changed":["/password"],"removed":["/gone"]},)"
            R"("squidauth":{"added":["/realm"],"changed":[],"removed":[]}})");

  auto loud = ha::toObject(ha::diffConfigs(peer, local, true));
  EXPECT_EQ(*ha::json::encode(loud),
            R"({"samba":{"added":[],"changed":[{"new":"new","old":"old","path":"/password"}],)"
            R"("removed":[{"old":1,"path":"/gone"}]},)"
            R"("squidauth":{"added":[{"new":"X","path":"/realm"}],"changed":[],"removed":[]}})");

  // A section that one side lacks altogether is a single addition at the empty path holding the
  // whole value, even when that value is `{}`.
  auto whole = ha::toObject(ha::diffConfigs({}, peer, true));
  EXPECT_EQ(*ha::json::encode(whole),
            R"({"samba":{"added":[{"new":{"gone":1,"password":"old"},"path":""}],"changed":[],"removed":[]},)"
            R"("squidauth":{"added":[{"new":{},"path":""}],"changed":[],"removed":[]}})");
}

// The deepest value the reader accepts: the walk must not recurse.
TEST(DiffConfigs, DeepNestingDoesNotOverflow) {
  const std::size_t depth = ha::json::kMaxDepth - 2;
  std::string deep = "{\"a\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  std::string deeper = "{\"a\":" + std::string(depth, '[') + "2" + std::string(depth, ']') + "}";
  auto d = ha::diffConfigs(samba(deep), samba(deeper), false);
  ASSERT_EQ(d.samba.changed.size(), 1u);
  // The path is `/a`, two characters, plus `/0` for each array level; a depth of 3 would give
  // `/a/0/0/0`, which is 8.
  EXPECT_EQ(d.samba.changed[0].path.size(), 2 + 2 * depth);
}

// Two 256 KiB sections that differ in every leaf.
TEST(DiffConfigs, QuarterMebibyteConfiguration) {
  // Each of the 4000 members holds an object with four texts, the number 1.5 and one more text.
  // The leaf prefix alters the five texts but not the number, hence 4000 * 5 changes below.
  auto build = [](const std::string& leaf) {
    Object o;
    for (int i = 0; o.size() < 4000; ++i) {
      Object inner;
      for (int j = 0; j < 4; ++j) inner.emplace("k" + std::to_string(j), leaf + std::to_string(i * j));
      o.emplace("member" + std::to_string(i), ha::json::Array{ha::json::Value(std::move(inner)), 1.5, leaf});
    }
    return o;
  };
  ha::SharedConfig peer{build("old-value-"), std::nullopt};
  ha::SharedConfig local{build("new-value-"), std::nullopt};
  ASSERT_GE(ha::json::encode(ha::json::Value(*peer.samba))->size(), 256u * 1024);
  auto begin = std::chrono::steady_clock::now();
  auto d = ha::diffConfigs(peer, local, false);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(d.samba.changed.size(), 4000u * 5);
  // The time is recorded and not checked against a limit, so a slow machine cannot fail the test.
  RecordProperty("milliseconds", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Empty means that no section has a member: `{}` counts as empty, but a member whose value is null
// does not.
TEST(DiffConfigs, EmptyConfiguration) {
  EXPECT_TRUE(ha::isEmpty({}));
  EXPECT_TRUE(ha::isEmpty({section("{}"), std::nullopt}));
  EXPECT_FALSE(ha::isEmpty({std::nullopt, section(R"({"a":null})")}));
}

}  // namespace
