// What an administrator does to a running pair, row by row: look before
// pushing, push only from the node that should, never let an empty node wipe
// a full one, skip pushes that change nothing, see a pending apply, and watch
// the pair from a monitoring system.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/cli.h"
#include "ha/peer.h"
#include "ha/types.h"
#include "pair_node.h"

namespace {

using namespace pairnode;
using ha::json::Value;

// What a node writes when it is pushed to: nothing of it may change when nothing is sent.
struct Written {
  // Contents of the three files in the node's directory, held whole, so one appended audit line or
  // one new nonce already makes two snapshots differ.
  std::string audit, nonces, store;
  bool operator==(const Written&) const = default;
};
// Take the snapshot after start() has returned: the daemon writes a start line to audit.log, and
// start() waits for it. An earlier snapshot would differ for that reason alone.
Written written(const Node& n) {
  return {testsupport::readFile(n.dir + "/audit.log"), testsupport::readFile(n.dir + "/nonces.json"),
          testsupport::readFile(n.dir + "/store.json")};
}


// Walks nested members by calling member() once per name, so {"diff", "samba", "changed"} goes
// three levels down. The result is a reference into `v`, so `v` has to outlive it: a document used
// in later statements needs a named variable, while a temporary lasts to the end of its own
// statement.
const Value& at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (auto p : path) cur = &member(*cur, p);
  return *cur;
}

// Gives the tests their suite name. PairTest::SetUp has enrolled the nodes on each other but
// started no daemon and written no store, so a test writes its stores, changes settings and starts
// what it needs.
class OperatorPair : public PairTest {};

TEST_F(OperatorPair, DryRunSendsAndWritesNothing) {
  a->store(R"({"workgroup":"A","members":[1,2]})");
  b->store(R"({"workgroup":"B","members":[1]})");
  a->start();
  b->start();
  const Written onA = written(*a), onB = written(*b);

  auto r = a->talvo({"sync", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = parsed(r.out);
  EXPECT_EQ(member(doc, "ok"), Value(true));
  EXPECT_EQ(member(doc, "dry_run"), Value(true));
  EXPECT_EQ(member(doc, "result"), Value(nullptr));
  // The diff is seen from the peer: B's workgroup would change from B to A, and [1] would become
  // [1,2], which adds index 1, counted from zero. Node::store gives both nodes the same squidauth
  // section, so nothing differs there.
  EXPECT_EQ(texts(at(doc, {"diff", "samba", "changed"})), Texts{"/workgroup"}) << r.out;
  EXPECT_EQ(texts(at(doc, {"diff", "samba", "added"})), Texts{"/members/1"}) << r.out;
  EXPECT_EQ(texts(at(doc, {"diff", "squidauth", "changed"})), Texts{}) << r.out;
  EXPECT_EQ(written(*b), onB);
  // The sending side is held to the same rule: a dry run adds no line to A's own audit log either.
  EXPECT_EQ(written(*a), onA);
}

TEST_F(OperatorPair, HelpAndMistypedOptionsChangeNothing) {
  // Taken before the commands run, because cert-init without its help option is the command that
  // makes the node's identity, and config-set the one that edits ha.json.
  const std::string fingerprint = a->fingerprint();
  const std::string config = testsupport::readFile(a->config);

  auto help = a->talvo({"cert-init", "--help"});
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_TRUE(help.out.starts_with("usage: talvo-ha cert-init ")) << help.out;
  auto typo = a->talvo({"config-set", "--listen-prot", "7444"});
  EXPECT_EQ(typo.status, 2) << typo.out;
  EXPECT_EQ(str(parsed(typo.out), "error"), "unknown option --listen-prot");

  EXPECT_EQ(a->fingerprint(), fingerprint);
  EXPECT_EQ(testsupport::readFile(a->config), config);
}

// The role is judged on the node that pushes. B is secondary and is refused, while A keeps its
// default role and its edit has to survive until B insists.
TEST_F(OperatorPair, ASecondaryDoesNotPushUnlessForced) {
  a->store(R"({"workgroup":"EDITED-ON-A"})");
  b->store(R"({"workgroup":"OLD"})");
  Node::expectOK(b->talvo({"config-set", "--sync-role", "secondary"}), "config-set");
  a->start();
  b->start();
  const Written onA = written(*a);

  auto refused = b->talvo({"sync"});
  EXPECT_EQ(refused.status, 4) << refused.out;
  auto doc = parsed(refused.out);
  EXPECT_EQ(str(doc, "error"), ha::kSecondaryRefused);
  EXPECT_EQ(member(doc, "result"), Value(nullptr));
  EXPECT_EQ(written(*a), onA);
  // A dry run is refused with the same exit code as the push it stands for, so a script can test
  // beforehand whether a push would go through.
  EXPECT_EQ(b->talvo({"sync", "--dry-run"}).status, 4);
  EXPECT_EQ(written(*a), onA);

  auto status = b->talvo({"status"});
  EXPECT_EQ(str(parsed(status.out), "sync_role"), "secondary") << status.out;
  auto diff = b->talvo({"diff"});
  // Reading is open to a secondary: 1 here means that the configurations differ, not that the
  // command was refused.
  EXPECT_EQ(diff.status, 1) << diff.out;
  EXPECT_EQ(str(parsed(diff.out), "sync_role"), "secondary") << diff.out;

  auto forced = b->talvo({"sync", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.out;
  // With --force the older text of the secondary wins and EDITED-ON-A is gone, which is the loss
  // the refusal guards against.
  EXPECT_EQ(str(at(a->stored(), {"config", "samba"}), "workgroup"), "OLD");
}

TEST_F(OperatorPair, AnEmptyNodeDoesNotWipeAFullOne) {
  // A has never been configured: its store does not exist, both sections are empty.
  b->store(R"({"workgroup":"FULL"})");
  a->start();
  b->start();
  const Written onB = written(*b);

  auto refused = a->talvo({"sync"});
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(str(parsed(refused.out), "error"),
            "refusing to replace the peer's configuration with an empty one; rerun with --force");
  auto dry = a->talvo({"sync", "--dry-run"});
  EXPECT_EQ(dry.status, 4) << dry.out;
  const Value dryDoc = parsed(dry.out);
  // The refused dry run still carries the diff, so the operator sees what would be lost. /realm is
  // listed because Node::store adds a squidauth section to whatever samba text it is given.
  EXPECT_EQ(texts(at(dryDoc, {"diff", "samba", "removed"})), Texts{"/workgroup"}) << dry.out;
  EXPECT_EQ(texts(at(dryDoc, {"diff", "squidauth", "removed"})), Texts{"/realm"}) << dry.out;
  EXPECT_EQ(written(*b), onB);

  auto forced = a->talvo({"sync", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.out;
  // The forced push leaves an empty object in place of the samba section, neither null nor a
  // missing member.
  EXPECT_EQ(at(b->stored(), {"config", "samba"}), Value(ha::json::Object{}));
}

TEST_F(OperatorPair, ASyncThatChangesNothingSendsNothing) {
  a->store(R"({"workgroup":"SAME"})");
  a->start();
  b->start();
  // Makes the two configurations equal, since B has no store before this. The snapshot that
  // follows therefore already contains the first push.
  Node::expectOK(a->talvo({"sync"}), "first sync");
  const Written onB = written(*b);

  auto r = a->talvo({"sync", "--if-changed"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto doc = parsed(r.out);
  EXPECT_EQ(member(doc, "unchanged"), Value(true)) << r.out;
  EXPECT_EQ(member(doc, "result"), Value(nullptr));
  EXPECT_EQ(written(*b), onB);

  // Sent anyway, the same configuration leaves the peer's store as it was:
  // the helper skips its write and reload.
  Node::expectOK(a->talvo({"sync"}), "plain sync");
  EXPECT_EQ(written(*b).store, onB.store);
  // The grown audit log proves that the plain sync did reach B, so the unchanged store above is
  // not just the result of nothing being sent.
  EXPECT_NE(written(*b).audit, onB.audit);
}

TEST_F(OperatorPair, APendingApplyIsVisible) {
  const std::string pending = root / "pending_helper.php";
  // Stands in for the sample helper: apply answers pending and stores nothing, and state keeps
  // reporting the old samba value with a null squidauth. The peer therefore still differs from A
  // after the sync.
  testsupport::writeFile(pending, R"(<?php
$action = $argv[1] ?? '';
if ($action === 'apply') {
  echo '{"status":"pending","state":{"state":"pending"},"pending":["samba: waits for the maintenance window"]}';
  exit(0);
}
if ($action === 'state') { echo '{"config":{"samba":{"w":"B"},"squidauth":null},"state":{"state":"pending"}}'; exit(0); }
echo '{}';
)");
  // Shares B's IP address but has its own identity and directory. B is not started in this test,
  // and enrolling this node on A takes the place of the enrolment made in SetUp.
  Node waiting(root, "waiting", "127.0.0.2", pending);
  a->enrol(waiting);
  waiting.enrol(*a);
  a->store(R"({"w":"A"})");
  a->start();
  waiting.start();

  auto r = a->talvo({"sync"});
  // A pending apply counts as a successful sync; it is the document, not the exit code, that tells
  // it from a finished one.
  ASSERT_EQ(r.status, 0) << r.out;
  auto doc = parsed(r.out);
  EXPECT_EQ(texts(member(doc, "pending")), Texts{"samba: waits for the maintenance window"}) << r.out;
  EXPECT_EQ(str(member(doc, "result"), "status"), "pending");

  auto check = a->talvo({"status", "--check"});
  // A warning, not a failure. The two paths are w in samba (A against B) and squidauth, which is
  // null on the peer.
  EXPECT_EQ(check.status, 1) << check.out;
  // The peer's state answer carries its state word, not the helper's items.
  EXPECT_EQ(checkText(check.out), "TALVO-HA WARNING - configurations differ in 2 paths; peer apply pending\n");
}

TEST_F(OperatorPair, DiffShowsWhatASyncWouldChange) {
  a->store(R"({"workgroup":"A","password":"s3cret"})");
  b->store(R"({"workgroup":"B","password":"s3cret","old":1})");
  a->start();
  b->start();

  auto r = a->talvo({"diff"});
  EXPECT_EQ(r.status, 1) << r.out;
  auto doc = parsed(r.out);
  EXPECT_EQ(member(doc, "equal"), Value(false));
  EXPECT_EQ(member(doc, "ok"), Value(true));
  // No test step sets a role here, so this is the value of a node left at its default.
  EXPECT_EQ(str(doc, "sync_role"), "any");
  EXPECT_EQ(texts(at(doc, {"diff", "samba", "changed"})), Texts{"/workgroup"});
  EXPECT_EQ(texts(at(doc, {"diff", "samba", "removed"})), Texts{"/old"});
  EXPECT_NE(str(doc, "local_digest"), str(doc, "peer_digest"));
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "values only with --values";

  auto values = a->talvo({"diff", "--values"});
  EXPECT_EQ(values.status, 1);
  const Value valuesDoc = parsed(values.out);
  // With --values the entries are objects with old and new, where the plain diff lists path texts.
  // "old" is the peer's value and "new" the local one, the direction a sync would work in.
  const auto& change = at(valuesDoc, {"diff", "samba", "changed"}).asArray().at(0);
  EXPECT_EQ(str(change, "old"), "B");
  EXPECT_EQ(str(change, "new"), "A");

  Node::expectOK(a->talvo({"sync"}), "sync");
  auto equal = a->talvo({"diff"});
  EXPECT_EQ(equal.status, 0) << equal.out;
  EXPECT_EQ(member(parsed(equal.out), "equal"), Value(true));

  b->daemon.reset();
  auto down = a->talvo({"diff"});
  // 4 stands for a peer that cannot be reached, and 3 below for the local daemon. At that point
  // both daemons are down, and the local one decides the exit code and the hint.
  EXPECT_EQ(down.status, 4) << down.out;
  EXPECT_NE(str(parsed(down.out), "error").find("connection refused"), std::string::npos) << down.out;
  a->daemon.reset();
  auto local = a->talvo({"diff"});
  EXPECT_EQ(local.status, 3) << local.out;
  EXPECT_EQ(str(parsed(local.out), "hint"), "start the service: service talvo_ha start");
}

// status --check run in this process, with the clock the test gives it.
std::pair<int, std::string> check(const Node& n, ha::TimePoint now) {
  ::setenv("TALVO_HA_CONFIG", n.config.c_str(), 1);
  const std::vector<std::string> args = {"status", "--check"};
  // gtest allows one stdout capture at a time, so it has to be ended by GetCapturedStdout before
  // check() is called again.
  testing::internal::CaptureStdout();
  // The fixed clock reaches this command alone. The daemons are separate processes and keep the
  // real time.
  int status = cli::run(args, ha::fixedClock(now));
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("TALVO_HA_CONFIG");
  return {status, out};
}

TEST_F(OperatorPair, StatusCheckStates) {
  a->store(R"({"workgroup":"X"})");
  b->store(R"({"workgroup":"X"})");
  a->start();
  b->start();
  // The end of A's certificate, from which the clocks below are reckoned, so the test does not
  // depend on how long certificates are made to last.
  const auto notAfter = *ha::parseTime(str(member(parsed(a->talvo({"cert-show"}).out), "identity"), "not_after"));
  const auto now = std::chrono::system_clock::now();

  auto [ok, okLine] = check(*a, now);
  EXPECT_EQ(ok, 0) << okLine;
  EXPECT_TRUE(okLine.starts_with("TALVO-HA OK - both daemons up, configurations equal (digest sha256:")) << okLine;
  EXPECT_EQ(std::count(okLine.begin(), okLine.end(), '\n'), 1);
  // checkText and perfData split the line at its bar, so a second one in the text would spoil
  // both.
  EXPECT_EQ(std::count(okLine.begin(), okLine.end(), '|'), 1) << okLine;

  // Both certificates were made together: the same days left on either.
  auto [soon, soonLine] = check(*a, notAfter - std::chrono::hours(24 * 10));
  // 10 days left is below the bound in "30:", the least number of days that raises no warning.
  // With 31 days left, below, the check is OK again.
  EXPECT_EQ(soon, 1) << soonLine;
  EXPECT_NE(soonLine.find("node certificate expires at "), std::string::npos) << soonLine;
  EXPECT_NE(soonLine.find("peer certificate expires at "), std::string::npos) << soonLine;
  EXPECT_EQ(perfData(soonLine),
            "'local_cert_days'=10;30:;0: 'peer_cert_days'=10;30:;0: 'drift'=0;0;;0;1 'differing_paths'=0;0;;0")
      << soonLine;
  EXPECT_EQ(check(*a, notAfter - std::chrono::hours(24 * 31)).first, 0);

  auto [expired, expiredLine] = check(*a, notAfter + std::chrono::seconds(1));
  EXPECT_EQ(expired, 2) << expiredLine;
  EXPECT_TRUE(expiredLine.starts_with("TALVO-HA CRITICAL - node certificate expired at ")) << expiredLine;
  // One second past the end already counts as -1: days are rounded down, not toward zero, so an
  // expired certificate does not show as 0.
  EXPECT_TRUE(perfData(expiredLine).starts_with("'local_cert_days'=-1;30:;0: ")) << expiredLine;

  // Written under B's running daemon: the next check sees the new text without a reload. Squidauth
  // stays equal, hence one path.
  b->store(R"({"workgroup":"Y"})");
  auto [differ, differLine] = check(*a, now);
  EXPECT_EQ(differ, 1) << differLine;
  EXPECT_EQ(checkText(differLine), "TALVO-HA WARNING - configurations differ in 1 path\n");
  EXPECT_TRUE(perfData(differLine).ends_with(" 'drift'=1;0;;0;1 'differing_paths'=1;0;;0")) << differLine;

  // A push from here: the peer's history shows when it arrived.
  Node::expectOK(a->talvo({"sync"}), "sync");
  auto [pushed, pushedLine] = check(*a, std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(pushed, 0) << pushedLine;
  const std::string age = " 'last_push_seconds'=";
  // From here to the end of the test this name hides the function at().
  const auto at = perfData(pushedLine).find(age);
  // Has to stop the test: npos plus the length of the key wraps round to a small offset, and the
  // number would be read from the wrong place.
  ASSERT_NE(at, std::string::npos) << pushedLine;
  // Stamped to the second, an hour before the clock given here.
  const long long seconds = std::stoll(perfData(pushedLine).substr(at + age.size()));
  // At least 3600, as the push came before the clock was read and an hour was added. The 100
  // seconds above that leave room for a slow machine.
  EXPECT_GE(seconds, 3600) << pushedLine;
  EXPECT_LE(seconds, 3700) << pushedLine;
  EXPECT_NE(perfData(pushedLine).find("s;;;0 'differing_paths'=0;0;;0"), std::string::npos) << pushedLine;

  b->daemon.reset();
  auto [peerDown, peerLine] = check(*a, now);
  EXPECT_EQ(peerDown, 2) << peerLine;
  EXPECT_TRUE(peerLine.starts_with("TALVO-HA CRITICAL - peer: ")) << peerLine;
  // Nothing is known of the drift without the peer's state: left out, not 0.
  EXPECT_EQ(perfData(peerLine).find("drift"), std::string::npos) << peerLine;
  EXPECT_EQ(perfData(peerLine).find("differing_paths"), std::string::npos) << peerLine;

  a->daemon.reset();
  // Both daemons are down now, and the line opens with the local failure.
  auto [localDown, localLine] = check(*a, now);
  EXPECT_EQ(localDown, 2) << localLine;
  EXPECT_TRUE(localLine.starts_with("TALVO-HA CRITICAL - local: talvo-ha daemon is not reachable: ")) << localLine;
}

}  // namespace

namespace {

// A helper path that names no file: the interpreter's one line is the cause.
TEST_F(OperatorPair, AMissingHelperSaysSo) {
  const std::string missing = root / "no-such-helper.php";
  // Building the node works with this path, since cert-init and config-set succeed without the
  // helper; the failure shows once the configuration is asked for.
  Node broken(root, "broken", "127.0.0.3", missing);
  broken.enrol(*a);  // a daemon needs an enrolled peer to start
  broken.start();
  const std::string cause = "configuration helper failed: Could not open input file: " + missing;

  auto state = broken.talvo({"state"});
  EXPECT_EQ(state.status, 3) << state.out;
  EXPECT_NE(str(parsed(state.out), "error").find(cause), std::string::npos) << state.out;
  auto sync = broken.talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out;
  // A is not running and has not enrolled this node, yet the error is the helper's: sync fails on
  // its own configuration before the peer matters.
  EXPECT_EQ(str(parsed(sync.out), "error"), cause) << sync.out;
}

}  // namespace

namespace {

// A enrolled another node's certificate for B's address: the refusal keeps its
// text and the hint names both fingerprints.
TEST_F(OperatorPair, AnotherCertificateNamesBothFingerprints) {
  a->store(R"({"workgroup":"A"})");
  b->start();
  // Never started; its certificate is all that is used. It is made for B's IP address, so what
  // fails is the comparison with the enrolled certificate and not the address.
  Node impostor(root, "impostor", "127.0.0.2");
  // Node::enrol would not do here, because it pairs a node's certificate with that node's own
  // address, and this case needs one node's certificate with the other's address.
  Node::expectOK(a->talvo({"peer-import", "--file", impostor.dir + "/id/node.crt", "--address", b->address(),
                           "--fingerprint", impostor.fingerprint()}),
                 "peer-import");
  const std::string hint = "the peer presented " + b->fingerprint() + " but " + impostor.fingerprint() +
                           " is enrolled: re-enrol the peer (peer-import with its current certificate and fingerprint), "
                           "then restart the service";

  // A's daemon has not been started, and sync still gets as far as the peer's certificate.
  auto sync = a->talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out;
  auto doc = parsed(sync.out);
  EXPECT_TRUE(str(doc, "error").ends_with(": peer certificate is not the enrolled certificate")) << sync.out;
  EXPECT_EQ(str(doc, "hint"), hint);
  EXPECT_EQ(sync.err, "talvo-ha: " + str(doc, "error") + "\ntalvo-ha: hint: " + hint + "\n");

  auto status = a->talvo({"status"});
  EXPECT_EQ(status.status, 3) << status.out;
  auto statusDoc = parsed(status.out);
  EXPECT_TRUE(str(statusDoc, "peer_error").ends_with("peer certificate is not the enrolled certificate"));
  // The local daemon is down too, and that failure comes first.
  EXPECT_EQ(str(statusDoc, "hint"), "start the service: service talvo_ha start");
  a->start();
  // With the local daemon up, the same status command now gives the certificate hint, which the
  // stopped service had hidden.
  EXPECT_EQ(str(parsed(a->talvo({"status"}).out), "hint"), hint);
  EXPECT_EQ(a->talvo({"diff"}).status, 4);
}

}  // namespace
