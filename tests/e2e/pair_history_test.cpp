// Taking a change back on a real pair: the history each push leaves on the
// receiving node, in both daemon modes, and the refusal of a change that
// cannot be recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "ha/config.h"
#include "ha/json.h"
#include "pair_node.h"
#include "support/support.h"

namespace {

using namespace pairnode;

// A failed load returns before anything is saved, but the calling test runs on. The test below
// calls it before the daemon starts, so the daemon reads the changed settings at its start.
void setConfig(const Node& n, const std::function<void(ha::Config&)>& change) {
  auto cfg = ha::loadConfig(n.config);
  ASSERT_TRUE(cfg) << cfg.error().text();
  change(*cfg);
  ASSERT_TRUE(cfg->save(n.config));
}

// The result refers into `doc`, so a temporary document may be passed only where the entries are
// used within the same expression. The static empty array keeps the reference valid when there are
// no entries.
const ha::json::Array& entriesOf(const ha::json::Value& doc) {
  static const ha::json::Array none;
  const auto* e = doc.find("entries");
  return e && e->kind() == ha::json::Kind::Array ? e->asArray() : none;
}

// Null reads as -1, which no sequence number or count expected here equals.
double num(const ha::json::Value& v, std::string_view name) {
  const auto& m = member(v, name);
  return m.isNull() ? -1 : m.asNumber();
}

// The separated daemon (the monitor writes the entries) and one process.
class PairHistory : public PairTest, public ::testing::WithParamInterface<std::string> {};

// With a keep of 2, three pushes are numbered 1, 2 and 3 and leave 3 and 2, in that order: pruning
// drops the oldest entry and does not renumber the others.
TEST_P(PairHistory, EveryAcceptedPushLeavesOneEntryNewestFirstPrunedAtTheKeep) {
  setConfig(*b, [](ha::Config& c) {
    c.runAs = GetParam();
    c.historyKeep = 2;
  });
  a->store(R"({"workgroup":"ONE"})");
  a->start();
  b->start();
  // Each round changes the one value again, so each push has something to record and its entry
  // counts a single change.
  for (const char* workgroup : {"ONE", "TWO", "THREE"}) {
    a->store(std::string(R"({"workgroup":")") + workgroup + R"("})");
    auto sync = a->talvo({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  }
  auto history = b->talvo({"history"});
  ASSERT_EQ(history.status, 0) << history.out << history.err;
  auto doc = parsed(history.out);
  const auto& entries = entriesOf(doc);
  ASSERT_EQ(entries.size(), 2u) << history.out;
  EXPECT_EQ(num(entries[0], "seq"), 3) << history.out;
  EXPECT_EQ(num(entries[1], "seq"), 2);
  EXPECT_EQ(str(entries[0], "sender"), "node-a");
  EXPECT_EQ(str(entries[0], "sender_fingerprint"), a->fingerprint());
  EXPECT_EQ(str(entries[0], "status"), "applied");
  EXPECT_EQ(str(entries[0], "kind"), "apply");
  // The entries form a chain: what B held before push 3 is what push 2 left there.
  EXPECT_EQ(str(entries[0], "before_digest"), str(entries[1], "after_digest"));
  EXPECT_EQ(num(entries[0], "changes"), 1);

  const std::string dir = b->dir + "/history";
  EXPECT_EQ(str(doc, "history_dir"), dir);
  EXPECT_EQ(testsupport::fileMode(dir), 0700u);
  // The file name is the sequence number padded to ten digits, so entry 3 is 0000000003.json.
  // Directory and entries are open to their owner alone.
  EXPECT_EQ(testsupport::fileMode(dir + "/0000000003.json"), 0600u);
  EXPECT_FALSE(testsupport::exists(dir + "/0000000001.json"));

  auto show = b->talvo({"history", "show", "3", "--values"});
  ASSERT_EQ(show.status, 0) << show.out;
  const auto showDoc = parsed(show.out);
  // The diff is grouped by section, and the path is relative to it: "/workgroup" inside "samba".
  const auto& changed = member(member(member(showDoc, "diff"), "samba"), "changed");
  ASSERT_TRUE(changed.kind() == ha::json::Kind::Array) << show.out;
  ASSERT_EQ(changed.asArray().size(), 1u);
  EXPECT_EQ(str(changed.asArray()[0], "path"), "/workgroup");
  EXPECT_EQ(str(changed.asArray()[0], "old"), "TWO");
  EXPECT_EQ(str(changed.asArray()[0], "new"), "THREE");
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find("from=node-a status=applied digest="), std::string::npos);

  // status names each node's newest entry in a member of its own: the
  // receiver's from its files, the pusher's from the peer's endpoint.
  const auto status = parsed(b->talvo({"status"}).out);
  EXPECT_EQ(num(member(member(status, "local_history"), "newest"), "seq"), 3);
  EXPECT_EQ(str(member(member(status, "local_history"), "newest"), "sender"), "node-a");
  // History belongs to the receiving node. A only pushed, so seen from B its newest entry is null,
  // although A made all three changes.
  EXPECT_TRUE(member(member(status, "peer_history"), "newest").isNull()) << "A applied nothing";
  EXPECT_TRUE(member(member(status, "local_history"), "confirmation").isNull());
}

// The parameter cannot serve as the test name itself, since an empty name is not valid in
// GoogleTest; hence the two words.
INSTANTIATE_TEST_SUITE_P(Modes, PairHistory, ::testing::Values("talvo", ""),
                         [](const auto& info) { return info.param.empty() ? "OneProcess" : "Separated"; });

// Rolling back entry N restores what the node held before N, and only if the node still holds what
// N left. With ONE as entry 1 and TWO as entry 2, undoing 2 gives ONE, while undoing 1 is refused
// because B now holds TWO.
TEST_F(PairTest, RollbackRestoresTheConfigurationBeforeAnEntryAndGuardsAgainstLaterChanges) {
  a->store(R"({"workgroup":"ONE"})");
  a->start();
  b->start();
  ASSERT_EQ(a->talvo({"sync"}).status, 0);
  a->store(R"({"workgroup":"TWO"})");
  ASSERT_EQ(a->talvo({"sync"}).status, 0);

  // A dry run says what would change and writes nothing.
  const std::string storeBefore = testsupport::readFile(b->dir + "/store.json");
  auto dry = b->talvo({"rollback", "2", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  const auto dryDoc = parsed(dry.out);
  EXPECT_EQ(member(dryDoc, "dry_run"), ha::json::Value(true));
  EXPECT_NE(dry.out.find("\"/workgroup\""), std::string::npos) << dry.out;
  // Neither the store nor the history moves: the bytes are the same and there are still two
  // entries, so a dry run uses up no sequence number.
  EXPECT_EQ(testsupport::readFile(b->dir + "/store.json"), storeBefore);
  EXPECT_EQ(entriesOf(parsed(b->talvo({"history"}).out)).size(), 2u);

  // Entry 1 is no longer what the node holds: refused, naming both digests.
  auto stale = b->talvo({"rollback", "1"});
  EXPECT_EQ(stale.status, 4) << stale.out;
  const auto staleDoc = parsed(stale.out);
  EXPECT_NE(str(staleDoc, "error").find("the configuration changed since entry 1: it is now sha256:"), std::string::npos)
      << stale.out;

  // The refused attempt and the dry run left no trace, so this rollback becomes entry 3. It adds
  // to the history rather than removing entry 2, and can be looked up like a push.
  auto done = b->talvo({"rollback", "2"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(str(member(member(b->stored(), "config"), "samba"), "workgroup"), "ONE");
  const auto history = parsed(b->talvo({"history"}).out);
  const auto& newest = entriesOf(history).at(0);
  EXPECT_EQ(num(newest, "seq"), 3);
  EXPECT_EQ(str(newest, "kind"), "rollback");
  EXPECT_EQ(str(newest, "sender"), "local");
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find(R"("detail":"seq=2 status=applied digest=)"),
            std::string::npos);
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find(R"("event":"rollback")"), std::string::npos);
  // B is back at ONE while A still holds TWO, so A reports a drift until one side is pushed to the
  // other.
  EXPECT_EQ(member(parsed(a->talvo({"status"}).out), "drift"), ha::json::Value(true));

  // Forced past the check: entry 1 again, from what the rollback left.
  auto forced = b->talvo({"rollback", "1", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.out;
  // B was given no store of its own in this test, so what came before entry 1 is an empty samba
  // section.
  EXPECT_EQ(member(member(b->stored(), "config"), "samba"), ha::json::Value(ha::json::Object{}));

  // sync from the node that rolled back takes it to the peer.
  ASSERT_EQ(b->talvo({"sync", "--force"}).status, 0);
  EXPECT_EQ(member(member(a->stored(), "config"), "samba"), ha::json::Value(ha::json::Object{}));
}

TEST_F(PairTest, AChangeThatCannotBeRecordedIsRefusedBeforeTheHelperRuns) {
  // The small disk is mounted over the history directory and filled before B starts, so B's daemon
  // finds no room for an entry from its first push on. Where mounting is not possible the test is
  // skipped, not failed.
  testsupport::SmallDisk disk(b->dir + "/history", "64k", 0700);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  disk.fill();
  a->store(R"({"workgroup":"NEW"})");
  b->store(R"({"workgroup":"OLD"})");
  a->start();
  b->start();
  auto sync = a->talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out << sync.err;
  EXPECT_NE(sync.out.find("history_unavailable: cannot record the change: "), std::string::npos) << sync.out;
  // OLD is still there: the entry has to be recorded before the change is applied, so a full disk
  // cannot leave a change that no rollback could take back.
  EXPECT_EQ(str(member(member(b->stored(), "config"), "samba"), "workgroup"), "OLD");
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find(R"("detail":"history_unavailable: cannot record the change: )"),
            std::string::npos);
}

}  // namespace
