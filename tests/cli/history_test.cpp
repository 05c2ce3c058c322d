// history and history show read the entries straight from the files: no
// daemon runs here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ha/history.h"
#include "ha/json.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

// doc keeps its default value when standard output is not JSON, so print proc when a check on doc
// fails.
struct Ran {
  testsupport::ProcResult proc;
  ha::json::Value doc;
};

ha::SharedConfig configOf(ha::json::Object samba) {
  ha::SharedConfig c;
  c.samba = std::move(samba);
  // squidauth is the same in every configuration made here, so the differences and their counts
  // come from samba alone.
  c.squidauth = ha::json::Object{{"realm", ha::json::Value("EXAMPLE")}};
  return c;
}

class HistoryCommands : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, and the two paths below are built from
  // tmp, so it has to stay first.
  TempDir tmp;
  const std::string config = tmp / "ha.json";
  // The configuration sets only nonce_file, so the commands must find the history by themselves,
  // in the directory `history` beside that file.
  const std::string dir = tmp / "db/history";

  void SetUp() override {
    testsupport::writeFile(config, R"({"nonce_file":")" + (tmp / "db/nonces.json") + R"("})", 0600);
    ha::HistoryStore store(dir, 50);
    // Entry 1 adds workgroup, which is one change. Entry 2 changes workgroup and adds pass/word,
    // which is two. Entry 2 starts from the configuration entry 1 ended with, so their digests
    // must join up.
    record(store, configOf({}), configOf({{"workgroup", ha::json::Value("A")}}), "node-b", "applied");
    record(store, configOf({{"workgroup", ha::json::Value("A")}}),
           configOf({{"workgroup", ha::json::Value("B")}, {"pass/word", ha::json::Value("s3cret")}}), "local", "pending");
  }

  static void record(ha::HistoryStore& store, ha::SharedConfig before, ha::SharedConfig after, std::string sender,
                     std::string status) {
    ha::HistoryEntry e;
    e.time = "2026-01-02T03:04:05Z";
    e.kind = "apply";
    e.sender = std::move(sender);
    e.nonce = "nonce-0123456789abcdef";
    // The digests are taken before the two configurations are moved into the entry; after the
    // moves there would be nothing reliable left to digest.
    e.beforeDigest = *ha::digest(before);
    e.afterDigest = *ha::digest(after);
    e.before = std::move(before);
    e.after = std::move(after);
    auto seq = store.begin(std::move(e));
    // A failed ASSERT leaves only this function, not SetUp, so the remaining records are still
    // attempted.
    ASSERT_TRUE(seq);
    ASSERT_TRUE(store.finish(*seq, status));
  }

  Ran talvo(const std::vector<std::string>& args) const {
    Ran r{testsupport::runTalvo(args, config), {}};
    if (auto v = ha::json::parse(r.proc.out)) r.doc = std::move(*v);
    return r;
  }
};

std::string textAt(const ha::json::Value& v, std::string_view name) {
  const auto* m = v.find(name);
  return m && m->isString() ? std::string(m->asString()) : "<absent>";
}

TEST_F(HistoryCommands, ListsNewestFirstWithCountsAndLimit) {
  auto r = talvo({"history"});
  // The lines below dereference what find returns, so a failed run has to end the test here.
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  const auto& entries = r.doc.find("entries")->asArray();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find("seq")->asNumber(), 2);
  EXPECT_EQ(textAt(entries[0], "sender"), "local");
  EXPECT_EQ(textAt(entries[0], "status"), "pending");
  EXPECT_EQ(entries[0].find("changes")->asNumber(), 2);
  EXPECT_EQ(entries[1].find("seq")->asNumber(), 1);
  EXPECT_EQ(entries[1].find("changes")->asNumber(), 1);
  EXPECT_EQ(textAt(entries[1], "after_digest"), textAt(entries[0], "before_digest"));
  EXPECT_EQ(textAt(r.doc, "history_dir"), dir);
  // No value of any section is listed.
  EXPECT_EQ(r.proc.out.find("s3cret"), std::string::npos);

  // With a limit of 1 the entry that remains is number 2: the limit keeps the newest entries.
  auto limited = talvo({"history", "--limit", "1"});
  ASSERT_EQ(limited.proc.status, 0);
  ASSERT_EQ(limited.doc.find("entries")->asArray().size(), 1u);
  EXPECT_EQ(limited.doc.find("entries")->asArray()[0].find("seq")->asNumber(), 2);
}

TEST_F(HistoryCommands, ShowPrintsPathsAndValuesOnlyWhenAsked) {
  auto r = talvo({"history", "show", "2"});
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  EXPECT_EQ(textAt(*r.doc.find("entry"), "nonce"), "nonce-0123456789abcdef");
  const auto& samba = *r.doc.find("diff")->find("samba");
  ASSERT_EQ(samba.find("added")->asArray().size(), 1u);
  // Paths are JSON Pointers, in which a slash inside a name is written ~1, so the member pass/word
  // becomes /pass~1word and is not taken for two levels.
  EXPECT_EQ(samba.find("added")->asArray()[0].asString(), "/pass~1word");
  EXPECT_EQ(samba.find("changed")->asArray()[0].asString(), "/workgroup");
  EXPECT_EQ(r.proc.out.find("s3cret"), std::string::npos);

  auto values = talvo({"history", "show", "2", "--values"});
  ASSERT_EQ(values.proc.status, 0);
  EXPECT_NE(values.proc.out.find("s3cret"), std::string::npos);
}

// A request that is wrong in itself ends with 2; a well-formed one for an entry that does not
// exist ends with 3. A bare number after history is not taken for show, but the error names the
// right form.
TEST_F(HistoryCommands, RefusesWhatItCannotShow) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"history", "show", "9"}, 3, "no history entry 9"},
      {{"history", "show", "x"}, 2, "history show takes the sequence number of an entry"},
      {{"history", "show"}, 2, "history show takes the sequence number of an entry"},
      {{"history", "--limit", "0"}, 2, "--limit takes a whole number from 1 up"},
      {{"history", "2"}, 2, "unexpected argument 2 (history show N prints one entry)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = talvo(c.args);
    EXPECT_EQ(r.proc.status, c.status) << r.proc.out << r.proc.err;
    EXPECT_EQ(textAt(r.doc, "error"), c.error);
  }
}

TEST(HistoryCommandsEmpty, NoHistoryYetIsAnEmptyList) {
  TempDir tmp;
  // Here history_dir is set outright, and to a directory that does not exist.
  testsupport::writeFile(tmp / "ha.json", R"({"history_dir":")" + (tmp / "none") + R"("})", 0600);
  auto r = testsupport::runTalvo({"history"}, tmp / "ha.json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Searching the raw text makes sure the list is printed as an empty array and not as null or
  // left out.
  EXPECT_NE(r.out.find("\"entries\": []"), std::string::npos) << r.out;
}

}  // namespace
