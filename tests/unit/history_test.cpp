/*
 * Covers the history of configuration changes, kept as one numbered JSON file per entry. A
 * HistoryStore hands out the number in begin, which writes the entry as in progress; then finish
 * records the final status or discard removes the entry. The readers take just the directory and
 * need no store. Entries built here differ in their samba realm, which is enough to tell their
 * digests apart.
 */
#include "ha/history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

namespace {

using testsupport::TempDir;

// squidauth is set to an empty object and not left unset, so it is encoded as {}.
ha::SharedConfig configWith(std::string_view realm) {
  ha::SharedConfig c;
  c.samba = ha::json::Object{{"realm", ha::json::Value(realm)}};
  c.squidauth = ha::json::Object{};
  return c;
}

// Leaves seq and status alone, because begin assigns them and the encoding test sets its own. The
// digests are computed from the two configurations, so they can be checked again after decoding.
ha::HistoryEntry entry(std::string_view from, std::string_view to) {
  ha::HistoryEntry e;
  e.time = "2026-01-02T03:04:05Z";
  e.kind = std::string(ha::kKindApply);
  e.sender = "node-b";
  e.senderFingerprint = "sha256:" + std::string(64, 'a');
  e.nonce = "n-0123456789abcdef";
  e.before = configWith(from);
  e.after = configWith(to);
  e.beforeDigest = *ha::digest(e.before);
  e.afterDigest = *ha::digest(e.after);
  return e;
}

TEST(HistoryEntry, EncodesMembersInFileOrderAndDecodesBack) {
  ha::HistoryEntry e = entry("A", "B<");
  e.seq = 7;
  e.status = "applied";
  auto text = ha::encodeHistoryEntry(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, text->find(",\"before_digest\"")),
            R"({"seq":7,"time":"2026-01-02T03:04:05Z","kind":"apply","sender":"node-b","sender_fingerprint":"sha256:)" +
                std::string(64, 'a') + R"(","nonce":"n-0123456789abcdef","status":"applied")");
  EXPECT_NE(text->find(R"("after":{"samba":{"realm":"B\u003c"},"squidauth":{}})"), std::string::npos) << *text;
  auto back = ha::decodeHistoryEntry(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->seq, 7);
  EXPECT_EQ(back->status, "applied");
  EXPECT_EQ(*ha::digest(back->after), e.afterDigest);
  EXPECT_EQ(*ha::digest(back->before), e.beforeDigest);
}

// Padding to ten digits makes name order agree with number order; unpadded, 10.json would sort
// before 2.json.
TEST(HistoryFileName, SortsAsNumbers) {
  EXPECT_EQ(ha::historyFileName(1), "0000000001.json");
  EXPECT_EQ(ha::historyFileName(1234567890), "1234567890.json");
}

TEST(HistoryDir, BesideTheNonceFileUnlessNamed) {
  ha::Config cfg = ha::defaultConfig();
  cfg.nonceFile = "/var/db/talvo/ha-nonces.json";
  EXPECT_EQ(ha::historyDir(cfg), "/var/db/talvo/history");
  cfg.historyDir = "/srv/history";
  EXPECT_EQ(ha::historyDir(cfg), "/srv/history");
}

TEST(HistoryStore, NumbersEntriesInOrderWithPrivateModes) {
  TempDir root;
  const std::string dir = root / "db/history";
  ha::HistoryStore store(dir, 50);
  auto first = store.begin(entry("A", "B"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 1);
  // Written before the helper runs: an entry in progress until its answer.
  EXPECT_EQ(ha::readHistoryEntry(dir, 1)->status, ha::kStatusInProgress);
  ASSERT_TRUE(store.finish(1, "applied"));
  auto second = store.begin(entry("B", "C"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  ASSERT_TRUE(store.finish(2, "pending"));

  EXPECT_EQ(testsupport::fileMode(dir), 0700u);
  EXPECT_EQ(testsupport::fileMode(dir + "/0000000001.json"), 0600u);
  EXPECT_EQ(*ha::historySequences(dir), (std::vector<std::int64_t>{1, 2}));
  auto newest = ha::newestHistoryEntry(dir);
  // There are two levels to check: the outer result tells whether reading worked, the inner value
  // whether there is an entry at all.
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->seq, 2);
  EXPECT_EQ((*newest)->status, "pending");
  EXPECT_EQ((*newest)->beforeDigest, *ha::digest(configWith("B")));
}

TEST(HistoryStore, KeepsTheNewestAndNeverReusesAKeptNumber) {
  TempDir root;
  const std::string dir = root / "history";
  ha::HistoryStore store(dir, 3);
  // With a limit of 3, five entries leave 3, 4 and 5. Numbering goes on from the newest and does
  // not restart when old files are dropped.
  for (int i = 0; i < 5; ++i) {
    auto seq = store.begin(entry("A", "B"));
    ASSERT_TRUE(seq);
    ASSERT_TRUE(store.finish(*seq, "applied"));
  }
  EXPECT_EQ(*ha::historySequences(dir), (std::vector<std::int64_t>{3, 4, 5}));
  // A refused change leaves no entry; the next one follows the newest kept.
  auto refused = store.begin(entry("B", "C"));
  ASSERT_TRUE(refused);
  // Entry 6 goes and 3 is still there, so begin has not dropped an old entry to make room. The
  // number 6 is then free to be given out again.
  store.discard(*refused);
  EXPECT_EQ(*ha::historySequences(dir), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(*store.begin(entry("B", "C")), 6);
}

TEST(HistoryReaders, MissingDirectoryIsAnEmptyHistoryAndStrayFilesAreNoEntries) {
  TempDir root;
  EXPECT_TRUE(ha::historySequences(root / "none")->empty());
  EXPECT_FALSE(*ha::newestHistoryEntry(root / "none"));
  // None of the three names is ten digits followed by .json: the first has a further suffix, the
  // second no digits and the third only two.
  testsupport::writeFile(root / "0000000003.json.tmp", "x");
  testsupport::writeFile(root / "notes.json", "{}");
  testsupport::writeFile(root / "12.json", "{}");
  EXPECT_TRUE(ha::historySequences(root.path())->empty());
  auto missing = ha::readHistoryEntry(root.path(), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no history entry 4");
}

TEST(HistoryStore, UnwritableDirectoryRefusesTheEntry) {
  TempDir root;
  // A plain file in the place of a parent directory makes creation fail even for root, which
  // permission bits would not.
  testsupport::writeFile(root / "file", "not a directory");
  ha::HistoryStore store(root / "file/history", 50);
  auto seq = store.begin(entry("A", "B"));
  ASSERT_FALSE(seq);
  EXPECT_NE(seq.error().text().find("not a directory"), std::string::npos) << seq.error().text();
}

}  // namespace
