// A pair's daily work: sync, status and the ways a push is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "../unit/peer_fake.h"
#include "pair_node.h"
#include "ha/cert.h"
#include "ha/json.h"
#include "ha/peer.h"
#include "ha/types.h"
#include "support/support.h"

namespace {

using namespace pairnode;

// The steps depend on their order: status can report no drift because the sync before it made both
// nodes equal, and the later store on B alone is what sets them apart again.
TEST_F(PairTest, SyncMovesTheSharedConfigurationAndStatusTracksDrift) {
  // A whole number, a fraction and a string holding "<" go through encoding and decoding on the
  // way to B, so the comparison of the two stored values covers more than plain words.
  a->store(R"({"workgroup":"EXAMPLE","members":[1,2.5,"x<y"]})");
  a->start();
  b->start();

  auto state = a->talvo({"state"});
  ASSERT_EQ(state.status, 0) << state.out << state.err;
  auto stateDoc = parsed(state.out);
  EXPECT_EQ(str(member(stateDoc, "local"), "node_id"), "node-a");
  EXPECT_TRUE(member(stateDoc, "identity").find("fingerprint"));

  auto sync = a->talvo({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  auto syncDoc = parsed(sync.out);
  EXPECT_EQ(member(syncDoc, "ok"), ha::json::Value(true));
  EXPECT_EQ(str(member(syncDoc, "result"), "node_id"), "node-b");
  EXPECT_EQ(str(member(syncDoc, "result"), "status"), "applied");
  EXPECT_EQ(member(member(b->stored(), "config"), "samba"), member(member(a->stored(), "config"), "samba"));
  // Each side logs the other in its own terms: A names the address it pushed to, B the node id of
  // the sender.
  EXPECT_NE(testsupport::readFile(a->dir + "/audit.log").find("to=" + b->address() + " status=applied"),
            std::string::npos);
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find("from=node-a status=applied"), std::string::npos);

  auto status = a->talvo({"status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  auto doc = parsed(status.out);
  EXPECT_EQ(member(doc, "drift"), ha::json::Value(false)) << status.out;
  EXPECT_EQ(str(member(doc, "peer"), "node_id"), "node-b");
  // Checked beside the drift flag, so that a false flag cannot hide two different digests.
  EXPECT_EQ(str(member(doc, "local"), "digest"), str(member(doc, "peer"), "digest"));
  EXPECT_TRUE(member(doc, "peer_diagnostics").isObject() || member(doc, "peer_diagnostics").isNull()) << status.out;
  EXPECT_FALSE(doc.find("local_error"));

  // B changes with no sync after it. The command must still exit with 0, because drift is a
  // finding and not a failure of status.
  b->store(R"({"workgroup":"CHANGED"})");
  status = a->talvo({"status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(member(parsed(status.out), "drift"), ha::json::Value(true)) << status.out;
}

// A's daemon is not started here, and sync works from the command line without it. The cases run
// in order on one configuration of A, each leaving its peer settings to the next.
TEST_F(PairTest, RefusalsAndUnreachablePeers) {
  a->store(R"({"workgroup":"EXAMPLE"})");
  b->start();

  // The same request body twice over mutual TLS: the second is a replay.
  ha::Request req = ha::newRequest();
  req.nodeID = "node-a";
  // One clock reading feeds both the send time and the nonce, so the two agree.
  const auto now = std::chrono::system_clock::now();
  req.sentAt = ha::formatTime(now);
  req.nonce = ha::randomNonce(now);
  req.config.samba = ha::json::Object{{"workgroup", "EXAMPLE"}};
  // Taken after the configuration is filled in and before encoding: a later change to req.config
  // would leave the digest stale.
  req.digest = *ha::digest(req.config);
  auto body = *ha::encodeRequest(req);
  // curl writes the body to stdout and then, through -w, a newline and the HTTP code, so an
  // accepted push ends in "\n200". A's certificate identifies the client, and B's own certificate
  // serves as the CA to verify B with.
  std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--cert", a->dir + "/id/node.crt",
                                   "--key", a->dir + "/id/node.key", "--cacert", b->dir + "/id/node.crt",
                                   "-H", "Content-Type: application/json", "--data-binary", body,
                                   "https://" + b->address() + "/v1/apply"};
  auto first = testsupport::runProcess(curl);
  EXPECT_TRUE(first.out.ends_with("\n200")) << first.out << first.err;
  // The vector is unchanged, so the nonce, time and digest are the same bytes as before. The first
  // run has ended by now, which leaves no race over which one is the replay.
  auto second = testsupport::runProcess(curl);
  EXPECT_TRUE(second.out.ends_with("\n409")) << second.out << second.err;
  EXPECT_NE(second.out.find("replay_rejected: replayed request nonce"), std::string::npos) << second.out;

  // A enrolled another certificate for B's address: B's own is refused.
  Node impostor(root, "impostor", "127.0.0.2");
  auto wrong = testsupport::runTalvo({"peer-import", "--file", impostor.dir + "/id/node.crt", "--address", b->address(),
                                      "--fingerprint", impostor.fingerprint()},
                                     a->config, a->options());
  ASSERT_EQ(wrong.status, 0) << wrong.out << wrong.err;
  auto refused = a->talvo({"sync"});
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_EQ(member(parsed(refused.out), "result"), ha::json::Value(nullptr)) << refused.out;
  EXPECT_NE(str(parsed(refused.out), "error").find("peer certificate is not the enrolled certificate"), std::string::npos)
      << refused.out;

  // A stopped peer: the push fails before anything is sent, with no result.
  auto down = testsupport::runTalvo({"config-set", "--peer-address", "127.0.0.1:" + std::to_string(testsupport::freePort())},
                                    a->config, a->options());
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  // A still has the impostor's certificate enrolled, which does not matter here: the TCP
  // connection is refused before any certificate is exchanged.
  auto sync = a->talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out << sync.err;
  auto doc = parsed(sync.out);
  EXPECT_EQ(member(doc, "result"), ha::json::Value(nullptr)) << sync.out;
  EXPECT_EQ(member(doc, "ok"), ha::json::Value(false));
  EXPECT_NE(str(doc, "error").find("connection refused"), std::string::npos) << sync.out;

  // Neither end answers, and both failures must appear in one document instead of the first one
  // hiding the second.
  auto status = a->talvo({"status"});
  EXPECT_EQ(status.status, 3) << status.out;
  doc = parsed(status.out);
  EXPECT_TRUE(doc.find("local_error")) << status.out;  // A's daemon is not running
  EXPECT_TRUE(doc.find("peer_error")) << status.out;
  // The field is absent, not false: with no state from either side there is nothing to compare.
  EXPECT_FALSE(doc.find("drift"));
}

// A's push, run with the binary, must fail with status 4, no result and this text.
void expectRefusedPush(const Node& a, std::string_view text) {
  auto sync = a.talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out << sync.err;
  auto doc = parsed(sync.out);
  EXPECT_EQ(member(doc, "ok"), ha::json::Value(false)) << sync.out;
  EXPECT_EQ(member(doc, "result"), ha::json::Value(nullptr)) << sync.out;
  EXPECT_NE(str(doc, "error").find(text), std::string::npos) << sync.out;
}

// Returns the path that the node's configuration names, so a test can replace the very file the
// binary will read.
std::string enrolledCertFile(const Node& n) {
  return str(parsed(testsupport::readFile(n.config)), "peer_cert_file");
}

TEST_F(PairTest, PushToAPeerTheCertificateDoesNotNameIsRefused) {
  a->store("{}");
  // B now listens on an address that its certificate, made for 127.0.0.2, does not name.
  Node::expectOK(b->talvo({"config-set", "--listen-address", "127.0.0.3"}), "config-set");
  // Keeps the test's own record in step with the configuration just written, as b->address() below
  // must give A the new address.
  b->ip = "127.0.0.3";
  b->start();
  Node::expectOK(a->talvo({"config-set", "--peer-address", b->address()}), "config-set");
  expectRefusedPush(*a, "certificate verify failed: IP address mismatch");
}

TEST_F(PairTest, PushToAPeerWhoseEnrolledCertificateExpiredIsRefused) {
  a->store("{}");
  // B presents a certificate that expired years ago, and A has it enrolled.
  const std::string script = R"(set -e
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt; echo 01 > serial
openssl ecparam -genkey -name prime256v1 -noout -out old.key
openssl req -new -key old.key -subj /CN=node-b -addext subjectAltName=IP:127.0.0.2 \
  -addext extendedKeyUsage=serverAuth,clientAuth -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,digitalSignature,keyCertSign -out old.csr
openssl ca -batch -notext -config ca.cnf -selfsign -keyfile old.key -in old.csr -out old.crt \
  -startdate 20200101000000Z -enddate 20200102000000Z
)";
  // The script uses relative names, so old.crt and old.key land in the directory read below. It
  // goes through "openssl ca" because that takes explicit start and end dates, and copy_extensions
  // carries the address and key usages over from the request, which leaves the expiry as the one
  // thing to refuse.
  ProcOptions o;
  o.cwd = root.path();
  auto made = testsupport::runProcess({"/bin/sh", "-c", script}, o);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string expired = testsupport::readFile(root / "old.crt");
  // Certificate and key are replaced together, since a key that does not belong to the certificate
  // could not serve TLS, and before B starts.
  testsupport::writeFile(b->dir + "/id/node.crt", expired);
  testsupport::writeFile(b->dir + "/id/node.key", testsupport::readFile(root / "old.key"), 0600);
  // A gets the same certificate B presents, so the enrolment check has nothing to object to and
  // the refusal comes from the date.
  testsupport::writeFile(enrolledCertFile(*a), expired);
  b->start();
  expectRefusedPush(*a, "certificate verify failed: certificate has expired");
}

TEST_F(PairTest, PushToAPeerThatDoesNotSpeakTheProtocolFails) {
  a->store("{}");
  // A stand-in for B with a certificate for 127.0.0.1, pinning A like the daemon does.
  Node standIn(root, "standin", "127.0.0.1");
  auto pin = ha::readCertificate(a->dir + "/id/node.crt");
  ASSERT_TRUE(pin);
  // A well-formed answer for the first request of a sync, so that in the plain-text case the bad
  // answer falls on the push that follows.
  const std::string state = R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"standin",)"
                            R"("status":"ok","state":"applied","digest":"sha256:x"})";
  struct Case {
    const char* name;
    std::vector<peerfake::Canned> answers;
    std::string error;
    // Lower bound on how long the push takes; the upper bound is 5 seconds more. The silent peer
    // must thus fail after 15 to 20 seconds, the plain-text one within 5.
    std::chrono::seconds earliest;
  };
  const Case cases[] = {
      {"plain-text answer to the push",
       {{peerfake::reply(200, state)}, {peerfake::reply(502, "bad gateway\n", "text/plain")}},
       "peer returned malformed response (HTTP 502)",
       0s},
      {"no answer at all", {{"", true}}, "timeout awaiting response headers", 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerfake::FakePeer peer(standIn.dir + "/id/node.crt", standIn.dir + "/id/node.key", *pin, c.answers);
    // Each case has a new fake peer with its own port, so A must be pointed at it again. This
    // happens before the clock starts and does not count towards the time taken.
    Node::expectOK(a->talvo({"peer-import", "--file", standIn.dir + "/id/node.crt", "--address",
                             "127.0.0.1:" + std::to_string(peer.port()), "--fingerprint", standIn.fingerprint()}),
                   "peer-import");
    auto begin = std::chrono::steady_clock::now();
    expectRefusedPush(*a, c.error);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, c.earliest);
    EXPECT_LT(took, c.earliest + 5s);
  }
}

// A peer whose helper takes `seconds` to apply, as a real one reloading
// services does, and notes each apply that ran to its end; enrolled both
// ways with `a` and started.
std::unique_ptr<Node> slowPeer(const TempDir& root, Node& a, int seconds) {
  std::string helper = root / "slow_helper.php";
  // The number of seconds is spliced in between two raw strings. The apply branch reads all its
  // input first, then appends one "x" after the sleep: an apply cut off part-way leaves none, and
  // two complete ones leave "xx".
  testsupport::writeFile(helper, R"(<?php
$action = $argv[1] ?? '';
if ($action === 'apply') { stream_get_contents(STDIN); sleep()" + std::to_string(seconds) +
                                     R"(); file_put_contents(__DIR__ . '/slow-applied', 'x', FILE_APPEND); echo '{"status":"applied","state":{"state":"applied"}}'; exit(0); }
if ($action === 'state') { echo '{"config":{"samba":null,"squidauth":null},"state":{}}'; exit(0); }
echo '{}';
)");
  auto slow = std::make_unique<Node>(root, "slow", "127.0.0.2", helper);
  // Needed in both directions: a must accept this node's certificate to push to it, and this node
  // must know a to take the push. From here on a's sync goes to this node and not to the fixture's
  // b.
  a.enrol(*slow);
  slow->enrol(a);
  slow->start();
  return slow;
}

// The pushing node waits for a slow apply's answer instead of giving up and
// leaving the peer to be cut off part-way.
TEST_F(PairTest, ASlowApplyOnThePeerStillSucceeds) {
  a->store(R"({"workgroup":"SLOW"})");
  // 25 seconds is well past the 15 after which A gives up on the silent peer above, so the wait
  // for an apply has to be longer than that one.
  auto slowB = slowPeer(root, *a, 25);

  auto r = a->talvo({"sync"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(str(member(parsed(r.out), "result"), "status"), "applied") << r.out;
  EXPECT_EQ(testsupport::readFile(root / "slow-applied"), "x");
  std::string log = testsupport::readFile(slowB->dir + "/audit.log");
  auto first = log.find(R"("event":"apply")");
  EXPECT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds any second entry. If there was no first one, npos + 1 wraps to
  // 0 and the search simply covers the whole log again.
  EXPECT_EQ(log.find(R"("event":"apply")", first + 1), std::string::npos) << "audited twice: " << log;
}

TEST_F(PairTest, ServeStopsOnSigtermAndASecondSignalWaitsForTheApply) {
  // B's helper takes its time to apply, so a push is in progress when B is told to stop.
  a->store("{}");
  // The apply must outlast the checks below: the signals go out about 1.5 and 1.8 seconds after
  // the sync starts and the daemon is looked at after about 2.1, which 3 seconds of work still
  // covers.
  auto slowB = slowPeer(root, *a, 3);

  ProcOptions o = a->options();
  o.env.emplace_back("TALVO_HA_CONFIG", a->config);
  // Runs beside the test instead of blocking it, so that signals can be sent during the push. The
  // configuration path goes in through the environment, as the arguments hold just the command.
  Background sync({testsupport::kTalvoBin, "sync"}, o);
  std::this_thread::sleep_for(1500ms);  // the apply is running now
  slowB->daemon->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  slowB->daemon->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(slowB->daemon->running()) << "a second SIGTERM ended the shutdown early";

  // The push must end with success first: the daemon has to deliver the answer of the running
  // apply before it exits with 0 itself.
  EXPECT_EQ(sync.wait(30s), 0) << sync.out() << sync.err();
  EXPECT_NE(sync.out().find("\"applied\""), std::string::npos) << sync.out();
  EXPECT_EQ(slowB->daemon->wait(15s), 0) << slowB->daemon->err();
  EXPECT_EQ(slowB->daemon->out(), "");
  // After the exit both ways in, the local socket and the TCP port, must refuse connections.
  EXPECT_FALSE(testsupport::canConnectUnix(slowB->dir + "/run/ha.sock"));
  EXPECT_FALSE(testsupport::canConnectTcp(slowB->ip, slowB->port));
}

}  // namespace
