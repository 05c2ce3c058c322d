// The sample configuration helper, run directly with the test build's PHP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "ha/types.h"
#include "support/support.h"

namespace {

using testsupport::ProcOptions;
using testsupport::ProcResult;
using testsupport::TempDir;

const std::string kHelper = testsupport::kSourceDir + "/contrib/talvo_ha_state.php";
const std::string kEmptySectionsDigest =
    "sha256:6093980b84f25c6c7e38cf774c7796bdfa077ecde599163815bb8455a8458f5c";

ProcResult runHelper(const std::string& store, const std::string& action, const std::string& input = "{}") {
  ProcOptions opts;
  opts.env = {{"TALVO_HA_STORE", store}};
  opts.input = input;
  return testsupport::runProcess({testsupport::kTestPhp, "-f", kHelper, action}, opts);
}

// The helper writes compact JSON, so the digest can be picked out of its text.
std::string digestOf(const std::string& store) {
  ProcResult r = runHelper(store, "diagnostics");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string key = "\"digest\":\"";
  auto at = r.out.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.out.substr(at, r.out.find('"', at) - at);
}

std::string applyInput(const std::string& base, const std::string& config) {
  return "{\"base_digest\":\"" + base + "\",\"config\":" + config + "}";
}

TEST(ShipHelper, FreshStoreIsAnEmptyAppliance) {
  TempDir dir;
  const std::string store = dir / "store.json";
  ProcResult r = runHelper(store, "state");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"config\":{\"samba\":{},\"squidauth\":{}},\"state\":{}}\n");
  EXPECT_EQ(digestOf(store), kEmptySectionsDigest);
  EXPECT_FALSE(testsupport::exists(store)) << "reading must not create the store";
}

std::string programDigest(const std::string& config) {
  ha::json::Reader reader(config);
  ha::SharedConfig shared;
  if (!readSharedConfig(reader, shared, false)) return "unreadable";
  auto digest = ha::digest(shared);
  return digest ? *digest : digest.error().text();
}

// The digest must be what the program computes over the same configuration,
// or every base digest would be refused as a conflict. Expected values are the
// SHA-256 of the canonical texts, worked out independently of both the helper
// and the program, and checked against the program too.
TEST(ShipHelper, DigestMatchesTheCanonicalForm) {
  struct Case {
    const char* name;
    const char* config;
    const char* digest;
  };
  const Case cases[] = {
      {"absent sections", R"({"samba":null,"squidauth":null})",
       "sha256:75297a94aa3824118082a8ecfbb9af8ce22af041f7dd8ed32403d983cf7d07c7"},
      {"empty sections", R"({"samba":{},"squidauth":{}})", kEmptySectionsDigest.c_str()},
      // Numbers as doubles in shortest form, byte-ordered keys at every level,
      // a repeated member's last value, "<>&/" and DEL raw, U+2028/9 and
      // control characters escaped, -0 kept, member names that look numeric.
      {"tricky",
       R"({"samba":{"b":1.0,"a":"x<y&>","n":[1,1.0,1e0,0.000001,0.0000001,1e21,0.1,-0,12345678901234567890,)"
       R"(1.5e-7,2e-300,100000000000000000000,{"z":1,"B":2,"\u00e9":3,"aa":4}],)"
       R"("s":"\u2028\u2029\u0001\u001f\b\f\n\r\t/\"\\\u00e9\u007f","dup":1,"dup":2},)"
       R"("squidauth":{"realm":"EXAMPLE.LAN","":[],"123":{"x":[{"b":true,"a":false}]}}})",
       "sha256:344b250a2de55569b5d8b32d18323782ce19eaf8086b624b4747ce9ae3d4ccdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(programDigest(c.config), c.digest);
    TempDir dir;
    const std::string store = dir / "store.json";
    ProcResult r = runHelper(store, "apply", applyInput("", c.config));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(digestOf(store), c.digest);
    // The digest must survive the round trip through the store and `state`.
    ProcResult again = runHelper(store, "apply", applyInput(c.digest, c.config));
    EXPECT_NE(again.out.find("\"status\":\"applied\""), std::string::npos) << again.out;
  }
}

TEST(ShipHelper, ApplyStoresTheConfigurationAndReportsTheState) {
  TempDir dir;
  const std::string store = dir / "store.json";
  ProcResult r = runHelper(store, "apply", applyInput("", R"({"samba":{"workgroup":"LAB"},"squidauth":null})"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"applied\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"errors\":[]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"pending\":[]"), std::string::npos) << r.out;
  for (const char* stamp : {"received_at", "applied_at", "last_sync_at"}) {
    EXPECT_NE(r.out.find(std::string("\"") + stamp + "\":\"20"), std::string::npos) << stamp << " in " << r.out;
  }
  EXPECT_EQ(testsupport::fileMode(store), 0600u);
  EXPECT_FALSE(testsupport::exists(store + ".tmp"));

  ProcResult s = runHelper(store, "state");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find(R"("config":{"samba":{"workgroup":"LAB"},"squidauth":null})"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find(R"("state":"applied")"), std::string::npos) << s.out;
}

TEST(ShipHelper, StaleBaseDigestIsAConflictAndChangesNothing) {
  TempDir dir;
  const std::string store = dir / "store.json";
  ASSERT_EQ(runHelper(store, "apply", applyInput("", R"({"samba":{"v":1},"squidauth":{}})")).status, 0);
  const std::string before = testsupport::readFile(store);

  ProcResult r = runHelper(store, "apply", applyInput(kEmptySectionsDigest, R"({"samba":{"v":2},"squidauth":{}})"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"conflict\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"errors\":[\"conflict: base digest does not match the local configuration\"]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testsupport::readFile(store), before);

  // With the digest of what is stored now, the same change goes through.
  ProcResult ok = runHelper(store, "apply", applyInput(digestOf(store), R"({"samba":{"v":2},"squidauth":{}})"));
  EXPECT_NE(ok.out.find("\"status\":\"applied\""), std::string::npos) << ok.out;
}

// Concurrent applies all based on the same digest: the lock makes the check
// and the write one step, so exactly one wins and the others see a conflict.
TEST(ShipHelper, ConcurrentAppliesOnTheSameBaseDoNotBothWin) {
  TempDir dir;
  const std::string store = dir / "store.json";
  constexpr int kRuns = 8;
  std::vector<ProcResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = runHelper(store, "apply",
                             applyInput(kEmptySectionsDigest, "{\"samba\":{\"run\":" + std::to_string(i) +
                                                                  "},\"squidauth\":{}}"));
    });
  }
  for (auto& t : threads) t.join();
  int applied = 0, conflicts = 0;
  for (const ProcResult& r : results) {
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out.find("\"status\":\"applied\"") != std::string::npos) ++applied;
    if (r.out.find("\"status\":\"conflict\"") != std::string::npos) ++conflicts;
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(conflicts, kRuns - 1);
  EXPECT_EQ(runHelper(store, "state").status, 0) << "store left unreadable";
}

TEST(ShipHelper, DiagnosticsDescribeTheStore) {
  TempDir dir;
  const std::string store = dir / "store.json";
  ASSERT_EQ(runHelper(store, "apply", applyInput("", R"({"samba":{"a":1,"b":2},"squidauth":null})")).status, 0);
  ProcResult r = runHelper(store, "diagnostics");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"store\":\"" + store + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"php_version\":\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("sections":{"samba":{"bytes":13,"members":2},"squidauth":null})"), std::string::npos)
      << r.out;
}

// Failures follow the contract: a message on standard error, exit status 1,
// nothing on standard output, and a damaged store is never replaced.
TEST(ShipHelper, FailuresExitOneWithAMessage) {
  struct Case {
    const char* name;
    const char* storeContent;  // nullptr: no store
    const char* action;
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"unknown action", nullptr, "reset", "{}", "unknown action \"reset\""},
      {"input not JSON", nullptr, "apply", "{\"base_digest\":", "input: invalid JSON"},
      {"input with trailing text", nullptr, "apply", R"({"base_digest":"","config":{}} {})", "input: invalid JSON"},
      {"config not an object", nullptr, "apply", R"({"base_digest":"","config":[]})", "config must be an object"},
      {"section not an object", nullptr, "apply", R"({"base_digest":"","config":{"samba":"x"}})",
       "config.samba must be an object or null"},
      {"damaged store on state", "{\"config\":", "state", "{}", "invalid JSON"},
      {"damaged store on apply", "{\"config\":", "apply", R"({"base_digest":"","config":{}})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir / "store.json";
    if (c.storeContent) testsupport::writeFile(store, c.storeContent, 0600);
    ProcResult r = runHelper(store, c.action, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.storeContent) {
      EXPECT_EQ(testsupport::readFile(store), c.storeContent);
    }
  }
}

}  // namespace
