/*
 * Checks the replay store through its one operation, accept, and through the exact bytes of the
 * JSON file it leaves behind. Times are passed in, not read from a clock, so expiry at the second
 * can be tested without sleeping. The tests follow a nonce from the length check through the
 * lookup among stored entries to pruning and the write, and cover what a refusal or a failed write
 * must leave unchanged. The last one shares a single store between threads.
 */
#include "ha/nonce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::TempDir;

// An entry counts for two windows, here 10 minutes. Seen from kNow, 14:05:09, the horizon is
// 13:55:09: an entry of that second is kept, one of 13:55:08 is pruned.
constexpr seconds kWindow = 5min;
const ha::TimePoint kNow = sys_days{2025y / 3 / 1} + 14h + 5min + 9s;
constexpr std::string_view kNonce = "nonce-0123456789abcdef";
// SHA-256 of kNonce, as the file must hold it.
constexpr std::string_view kKey = "e672218e57ca6e2f343f0d9dc8c01cba42788acbf00f7b4b61e13b09f885369a";

// Builds the file without any whitespace, since the tests compare whole files as text. The schema
// is inserted as it stands, so a case can expect a version other than 1.
std::string fileHolding(std::string_view schema, std::string_view entries) {
  return "{\"schema_version\":" + std::string(schema) + ",\"nonces\":{" + std::string(entries) + "}}";
}
// The default time is kNow in UTC; a test that accepts at another moment passes that moment's
// text.
std::string ourEntry(std::string_view at = "2025-03-01T14:05:09Z") {
  return "\"" + std::string(kKey) + "\":\"" + std::string(at) + "\"";
}

// The parent directories do not exist beforehand: accept creates both levels, and no temporary
// file may remain beside the result.
TEST(NonceStore, FirstNonceWritesExactFileWithPrivateMode) {
  TempDir dir;
  const std::string path = dir / "db/ha/nonces.json";
  ha::NonceStore store(path);
  ASSERT_TRUE(store.accept(kNonce, kNow, kWindow));
  EXPECT_EQ(testsupport::readFile(path), fileHolding("1", ourEntry()));
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(testsupport::fileMode(dir / "db"), 0750u);
  EXPECT_EQ(testsupport::fileMode(dir / "db/ha"), 0750u);
  EXPECT_FALSE(testsupport::exists(path + ".tmp"));
}

// The accepted range is 16 to 256 bytes, both ends included. The two-byte character shows the
// unit: 8 of them make 16 bytes and pass, while 129 make 258 and fail although 129 characters
// would fit.
TEST(NonceStore, LengthCountsBytes) {
  struct Case {
    std::string nonce;
    bool accepted;
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {repeat("a", 16), true},     {repeat("a", 256), true},    {repeat("a", 15), false},
      {repeat("a", 257), false},   {repeat("\xc3\xa9", 8), true},  // 8 characters, 16 bytes
      {repeat("\xc3\xa9", 129), false},                           // 129 characters, 258 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ha::NonceStore store(dir / "nonces.json");
    auto st = store.accept(c.nonce, kNow, kWindow);
    EXPECT_EQ(st.has_value(), c.accepted) << c.nonce.size() << " bytes";
    if (!c.accepted) {
      EXPECT_EQ(st.error().text(), "nonce length is invalid");
      // A refused length must not even create the file.
      EXPECT_FALSE(testsupport::exists(dir / "nonces.json"));
    }
  }
}

TEST(NonceStore, ReplayRefusedUntilTwoWindowsHavePassed) {
  TempDir dir;
  const std::string path = dir / "nonces.json";
  ha::NonceStore store(path);
  ASSERT_TRUE(store.accept(kNonce, kNow, kWindow));
  const std::string first = testsupport::readFile(path);

  // The refused attempts must not refresh the stored time. If the one at 10 minutes did, the
  // accept one second later would be refused as well.
  for (seconds later : std::initializer_list<seconds>{1s, 5min, 10min}) {  // at the horizon it still counts
    auto st = store.accept(kNonce, kNow + later, kWindow);
    ASSERT_FALSE(st) << later.count();
    EXPECT_EQ(st.error().text(), "replayed request nonce");
    EXPECT_EQ(testsupport::readFile(path), first);
  }

  // One second past the horizon the old entry no longer counts, and the same key is written with
  // the new time, 14:15:10.
  ASSERT_TRUE(store.accept(kNonce, kNow + 10min + 1s, kWindow));
  EXPECT_EQ(testsupport::readFile(path), fileHolding("1", ourEntry("2025-03-01T14:15:10Z")));
}

// What an existing file contributes to the next write.
TEST(NonceStore, ExistingFileIsReadLenientlyAndPruned) {
  const std::string mine = ourEntry();
  const std::string kept = "\"k\":\"2025-03-01T14:00:00Z\"";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Damage costs only the part it touches where the document parses: a wrong-typed version falls
  // back to 1 while the nonces stay, and wrong-typed nonces are dropped while version 2 stays. A
  // file that does not parse as one document loses everything, as with the trailing {} that
  // discards version 3 and its entry. The new key is expected first because "e6" sorts before
  // "edge", "k" and "z". The zoned time 15:00:00.5+01:00 is 14:00:00.5 UTC, inside the horizon,
  // and keeps its original text.
  const Case cases[] = {
      {"schema version kept, null nonces", R"({"schema_version":7,"nonces":null})", fileHolding("7", mine)},
      {"arbitrary bytes", std::string("\x00\xff{garbage", 10), fileHolding("1", mine)},
      {"empty file", "", fileHolding("1", mine)},
      {"second document after the first", fileHolding("3", kept) + " {}", fileHolding("1", mine)},
      {"top level is no object", "[1,2]", fileHolding("1", mine)},
      {"names matched without case", R"({"Schema_Version":4,"NONCES":{"k":"2025-03-01T14:00:00Z"}})",
       fileHolding("4", mine + "," + kept)},
      {"wrong-typed version, nonces still count", R"({"schema_version":"two","nonces":{"k":"2025-03-01T14:00:00Z"}})",
       fileHolding("1", mine + "," + kept)},
      {"fractional version ignored", R"({"schema_version":2.5,"nonces":{"k":"2025-03-01T14:00:00Z"}})",
       fileHolding("1", mine + "," + kept)},
      {"nonces of the wrong type", R"({"schema_version":2,"nonces":["x"]})", fileHolding("2", mine)},
      {"entries that are not timestamps pruned",
       R"({"schema_version":1,"nonces":{"a":"yesterday","b":5,"c":null,"d":"2025-03-01 14:00:00Z","k":"2025-03-01T14:00:00Z"}})",
       fileHolding("1", mine + "," + kept)},
      {"expired pruned, horizon kept",
       R"({"schema_version":1,"nonces":{"old":"2025-03-01T13:55:08Z","edge":"2025-03-01T13:55:09Z"}})",
       fileHolding("1", mine + ",\"edge\":\"2025-03-01T13:55:09Z\"")},
      {"other zones and fractions read, text kept",
       R"({"schema_version":1,"nonces":{"z":"2025-03-01T15:00:00.5+01:00"}})",
       fileHolding("1", mine + ",\"z\":\"2025-03-01T15:00:00.5+01:00\"")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "nonces.json";
    testsupport::writeFile(path, c.before, 0600);
    ha::NonceStore store(path);
    auto st = store.accept(kNonce, kNow, kWindow);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(testsupport::readFile(path), c.after) << c.name;
  }
}

TEST(NonceStore, ReplayLeavesUnprunedFileUntouched) {
  TempDir dir;
  const std::string path = dir / "nonces.json";
  // The entry "a" is one that an accepted call would prune, so its survival shows that a replay
  // writes nothing at all.
  const std::string before = fileHolding("1", "\"a\":\"not a time\"," + ourEntry());
  testsupport::writeFile(path, before, 0600);
  ha::NonceStore store(path);
  auto st = store.accept(kNonce, kNow + 1min, kWindow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "replayed request nonce");
  EXPECT_EQ(testsupport::readFile(path), before);
}

TEST(NonceStore, FailedWriteReportsErrorAndRemembersNothing) {
  TempDir dir;
  // Tests run as root, so a permission bit would not stop the write: a file
  // where a directory must be does.
  testsupport::writeFile(dir / "blocker", "", 0644);
  const std::string path = dir / "blocker/nonces.json";
  ha::NonceStore store(path);
  auto st = store.accept(kNonce, kNow, kWindow);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not a directory"), std::string::npos) << st.error().text();

  // Once the path is usable, the same request is accepted: it was never recorded.
  std::filesystem::remove(dir / "blocker");
  // The same store object is used again on purpose: had it kept the nonce in memory despite the
  // failed write, this call would be refused as a replay.
  ASSERT_TRUE(store.accept(kNonce, kNow, kWindow));
  EXPECT_EQ(testsupport::readFile(path), fileHolding("1", ourEntry()));
}

// A lost update would leave fewer than 8 * 50 = 400 entries. All calls use kNow, so no entry can
// expire and lower the count.
TEST(NonceStore, ConcurrentAcceptsAllReachTheFile) {
  TempDir dir;
  const std::string path = dir / "nonces.json";
  ha::NonceStore store(path);
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The shortest of these, "thread-0-nonce-0", is exactly 16 bytes, the minimum; a shorter
        // prefix would make accept refuse some of them.
        std::string nonce = "thread-" + std::to_string(t) + "-nonce-" + std::to_string(i);
        if (!store.accept(nonce, kNow, kWindow)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto parsed = ha::json::parse(testsupport::readFile(path));
  ASSERT_TRUE(parsed);
  const ha::json::Value* nonces = parsed->find("nonces");
  ASSERT_NE(nonces, nullptr);
  ASSERT_TRUE(nonces->isObject());
  EXPECT_EQ(nonces->asObject().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
