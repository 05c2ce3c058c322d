// serve, state, status and sync as an operator meets them when something is
// missing: texts, members and exit statuses, with no daemon or peer around.
#include <gtest/gtest.h>

#include <set>

#include "ha/json.h"
#include "support/support.h"

namespace {

using testsupport::runTalvo;
using testsupport::TempDir;

// Output that is not a JSON object is recorded as a failure and gives an empty set, so the
// caller's comparison still runs. Comparing whole sets catches an extra member as well as a
// missing one.
std::set<std::string> members(const std::string& out) {
  auto v = ha::json::parse(out);
  EXPECT_TRUE(v && v->isObject()) << out;
  std::set<std::string> names;
  if (v && v->isObject())
    for (const auto& [k, _] : v->asObject()) names.emplace(k);
  return names;
}

// Absent, not a string and unparsable all give an empty string. A comparison with "" therefore
// does not prove that the member exists; the tests use members() for that.
std::string text(const std::string& out, std::string_view name) {
  auto v = ha::json::parse(out);
  const auto* m = v ? v->find(name) : nullptr;
  return m && m->isString() ? std::string(m->asString()) : "";
}

class DaemonCommands : public ::testing::Test {
 protected:
  // The configuration loads, but the socket, the helper and the certificate it names do not exist,
  // so each command gets past loading and fails at its first real need. The audit log is kept in
  // the same directory, where a test can read it. The paths go into the JSON without escaping, so
  // the directory's name must hold no quote or backslash.
  void SetUp() override {
    config = dir / "ha.json";
    testsupport::writeFile(config, R"({"socket_path":")" + dir / "ha.sock" + R"(","php_helper":")" + dir / "none.php" +
                                       R"(","cert_file":")" + dir / "node.crt" + R"(","audit_file":")" + dir / "audit.log" + R"("})",
                           0600);
  }
  TempDir dir;
  std::string config;
};

TEST_F(DaemonCommands, UnloadableConfiguration) {
  testsupport::writeFile(dir / "broken.json", "{not json", 0600);
  // A missing file has a next step (create it); a broken one, where to mend it.
  const std::string createIt = "run talvo-ha cert-init to create this node's identity and configuration, or point "
                               "TALVO_HA_CONFIG at the configuration file";
  // In "{not json" the brace is column 1 and the n, where a quoted member name or a closing brace
  // should stand, is column 2.
  const std::string mendIt =
      dir / "broken.json" + ", line 1, column 2: correct the file there; no command overwrites a broken file";
  for (const auto& [cfg, hint] : {std::pair{dir / "broken.json", mendIt}, std::pair{dir / "missing.json", createIt}}) {
    SCOPED_TRACE(cfg);
    const std::string hintLine = hint.empty() ? "" : "talvo-ha: hint: " + hint + "\n";
    auto serve = runTalvo({"serve"}, cfg);
    EXPECT_EQ(serve.status, 3);
    // serve reports on standard error only; the commands in the loop below also print a JSON
    // document.
    EXPECT_EQ(serve.out, "");
    EXPECT_TRUE(serve.err.starts_with("talvo-ha: ")) << serve.err;
    EXPECT_TRUE(serve.err.ends_with("\n" + hintLine)) << serve.err;
    for (std::string cmd : {"state", "status", "sync", "diff", "cert-show", "peer-show"}) {
      SCOPED_TRACE(cmd);
      auto r = runTalvo({cmd}, cfg);
      EXPECT_EQ(r.status, 3);
      auto expected = hint.empty() ? std::set<std::string>{"error", "ok"} : std::set<std::string>{"error", "hint", "ok"};
      EXPECT_EQ(members(r.out), expected) << r.out;
      EXPECT_EQ(text(r.out, "hint"), hint);
      // Rebuilds serve's standard error from the error and hint in the command's JSON, which holds
      // serve and the six other commands to one wording for one cause.
      EXPECT_EQ(serve.err, "talvo-ha: " + text(r.out, "error") + "\n" + hintLine);
      EXPECT_EQ(r.err, hint.empty() ? "" : serve.err);
    }
  }
  EXPECT_TRUE(runTalvo({"serve"}, dir / "broken.json").err.starts_with("talvo-ha: malformed HA configuration: "));
}

// The configuration is good, so this gets further than the test above and stops at the missing
// certificate.
TEST_F(DaemonCommands, ServeReportsAStartFailure) {
  auto r = runTalvo({"serve"}, config);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("talvo-ha: cannot load node certificate: ")) << r.err;
}

// A member no setting reads does not stop the daemon, which never did, but
// its log says so before anything else.
TEST_F(DaemonCommands, ServeWarnsOfUnknownMembers) {
  std::string text = testsupport::readFile(config);
  // substr(1) drops the opening brace of the stored text and the new prefix brings its own, so the
  // result is valid JSON with one member more. The local `text` hides the helper of that name in
  // this test.
  testsupport::writeFile(config, "{\"socket_pth\": \"/x\", " + text.substr(1), 0600);
  auto r = runTalvo({"serve"}, config);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.starts_with("talvo-ha: warning: socket_pth: unknown member; did you mean socket_path?\n"
                                "talvo-ha: cannot load node certificate: "))
      << r.err;
}

TEST_F(DaemonCommands, StateWithoutADaemon) {
  auto r = runTalvo({"state"}, config);
  EXPECT_EQ(r.status, 3);
  // The config member is there although the daemon did not answer: the settings come from the
  // file.
  EXPECT_EQ(members(r.out), (std::set<std::string>{"config", "error", "hint", "ok"})) << r.out;
  EXPECT_TRUE(text(r.out, "error").starts_with("talvo-ha daemon is not reachable: ")) << r.out;
  EXPECT_EQ(text(r.out, "hint"), "start the service: service talvo_ha start");
  EXPECT_EQ(r.err, "talvo-ha: " + text(r.out, "error") + "\ntalvo-ha: hint: start the service: service talvo_ha start\n");
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

TEST_F(DaemonCommands, StatusWithoutAnEnrolledPeerConnectsNowhere) {
  auto r = runTalvo({"status"}, config);
  EXPECT_EQ(r.status, 3);
  // Two things fail here, the daemon and the peer, and each has its own member in place of one
  // common error. The exact set also shows that nothing is reported as coming from a peer.
  EXPECT_EQ(members(r.out),
            (std::set<std::string>{"config", "hint", "identity", "loaded_error", "local_error", "local_history", "ok",
                                   "peer_error", "sync_role"}))
      << r.out;
  EXPECT_EQ(text(r.out, "peer_error"), "peer is not enrolled");
  // What the daemon has loaded is not known, which is no difference.
  EXPECT_EQ(text(r.out, "loaded_error"), text(r.out, "local_error")) << r.out;
  EXPECT_EQ(text(r.out, "sync_role"), "any");
  EXPECT_TRUE(text(r.out, "local_error").starts_with("talvo-ha daemon is not reachable: ")) << r.out;
  // One hint, for the first failure.
  EXPECT_EQ(text(r.out, "hint"), "start the service: service talvo_ha start");
}

TEST_F(DaemonCommands, SyncThatFailsBeforeThePeerHasNoResult) {
  auto r = runTalvo({"sync"}, config);
  // Status 4, where an unreachable daemon or an unloadable configuration gives 3.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(members(r.out), (std::set<std::string>{"error", "ok", "result"})) << r.out;
  // text() cannot tell null from a missing member, so the raw output is searched.
  EXPECT_NE(r.out.find("\"result\": null"), std::string::npos) << r.out;
  EXPECT_TRUE(text(r.out, "error").starts_with("configuration helper failed: ")) << r.out;
  // Failed, not refused: nothing on the way said no.
  const std::string log = testsupport::readFile(dir / "audit.log");
  // The first newline must be the last character, which means exactly one line: "a\nb\n" has size
  // 4 but its first newline at 1, not 3. The whole log can then be parsed as one JSON document
  // below.
  ASSERT_TRUE(log.ends_with("\n") && log.find('\n') == log.size() - 1) << log;
  EXPECT_EQ(text(log, "event"), "sync_failed");
  // Nothing follows "to=" because the configuration names no peer.
  EXPECT_EQ(text(log, "detail"), "to= reason=" + text(r.out, "error"));
}

}  // namespace

namespace {

// status --check speaks the monitoring plugin convention: one line, and the
// status tells the state (the pair's states are in the pair tests).
TEST_F(DaemonCommands, StatusCheckWithoutAPair) {
  auto unknown = runTalvo({"status", "--check"}, dir / "missing.json");
  EXPECT_EQ(unknown.status, 3);
  EXPECT_TRUE(unknown.out.starts_with("TALVO-HA UNKNOWN - cannot read HA configuration: open ")) << unknown.out;
  EXPECT_EQ(std::count(unknown.out.begin(), unknown.out.end(), '\n'), 1);
  // Unlike plain status, --check leaves standard error empty even when the configuration cannot be
  // read; the single line carries the reason.
  EXPECT_EQ(unknown.err, "");

  auto lonely = runTalvo({"status", "--check"}, config);
  // Critical is 2, while plain status ends with 3 for the same configuration. All three causes
  // share the line, separated by semicolons: daemon, certificate, then peer.
  EXPECT_EQ(lonely.status, 2);
  EXPECT_TRUE(lonely.out.starts_with("TALVO-HA CRITICAL - local: talvo-ha daemon is not reachable: ")) << lonely.out;
  EXPECT_NE(lonely.out.find("; node certificate: open "), std::string::npos) << lonely.out;
  EXPECT_TRUE(lonely.out.ends_with("; peer is not enrolled\n")) << lonely.out;
}

}  // namespace
