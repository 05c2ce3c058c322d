// Confirmed pushes on a real pair: the window on the receiving node, its
// confirmation (by the pushing node itself, or by an operator on either
// node), and the revert when nobody confirms, across restarts too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "../unit/peer_fake.h"
#include "ha/cert.h"
#include "ha/confirm.h"
#include "ha/json.h"
#include "ha/types.h"
#include "pair_node.h"
#include "support/support.h"

namespace {

using namespace pairnode;

// A null member reads as -1, a value no expectation here asks for, so an absent number fails the
// comparison and shows up in its message.
double num(const ha::json::Value& v, std::string_view name) {
  const auto& m = member(v, name);
  return m.isNull() ? -1 : m.asNumber();
}

std::string workgroup(const Node& n) { return str(member(member(n.stored(), "config"), "samba"), "workgroup"); }

// The path comes from the same library that reads and writes the state, so the tests look at the
// file the daemon uses and not at a name spelled out twice.
std::string windowPath(const Node& n) { return ha::confirmationPath(n.dir + "/history"); }

// Since it returns a value it cannot use ASSERT: an unreadable file is recorded as a failure and
// an empty state handed back. A caller that expects no pending window therefore still fails on a
// read error.
ha::ConfirmationState window(const Node& n) {
  auto s = ha::readConfirmationState(windowPath(n));
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : ha::ConfirmationState{};
}

// The window as a daemon that was down finds it: its deadline moved to `at`.
void moveDeadline(const Node& n, std::chrono::system_clock::time_point at) {
  auto s = window(n);
  // This leaves the helper only, not the calling test; without it the next line would dereference
  // an empty window.
  ASSERT_TRUE(s.pending);
  s.pending->deadline = ha::formatTime(at);
  ASSERT_TRUE(ha::writeConfirmationState(windowPath(n), s));
}

// SIGKILL leaves the daemon no chance to settle the window on its way out. The wait comes before
// any edit of the state file, so that the old process cannot write over it.
void killDaemon(Node& n) {
  n.daemon->signal(SIGKILL);
  n.daemon->wait(10s);
  n.daemon.reset();
}

// Standard output only, so callers match the text and not the exit status. Each call runs the
// check anew: the text streamed into a failure message comes from a second run.
std::string checkLine(const Node& n) { return n.talvo({"status", "--check"}).out; }

class PairConfirm : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    a->store(R"({"workgroup":"OLD"})");
    b->store(R"({"workgroup":"OLD"})");
    a->start();
    b->start();
    // Only A moves on, after both held OLD: NEW on B proves that a push landed, and OLD again that
    // it was reverted.
    a->store(R"({"workgroup":"NEW"})");
  }
  // A confirmed push that waits for the operator.
  void pushUnconfirmed(const std::string& expected = "NEW") {
    // The 60 s window outlasts what the tests do inside it. Those that need its end move the
    // deadline in the file instead of waiting for it.
    auto sync = a->talvo({"sync", "--confirm", "60", "--no-auto-confirm"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
    EXPECT_EQ(member(member(parsed(sync.out), "confirm"), "confirmed"), ha::json::Value(false)) << sync.out;
    // The second push of one test passes its own value, since A's store has changed by then.
    ASSERT_EQ(workgroup(*b), expected);
    ASSERT_TRUE(window(*b).pending);
  }
};

TEST_F(PairConfirm, ThePushingNodeConfirmsOnceItReachesThePeerAgain) {
  // 30 s is the shortest window the option takes. The command returns with the confirmation
  // already done, so the window on B can be checked right away without polling.
  auto sync = a->talvo({"sync", "--confirm", "30"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const auto doc = parsed(sync.out);
  EXPECT_EQ(member(member(doc, "confirm"), "confirmed"), ha::json::Value(true)) << sync.out;
  EXPECT_EQ(num(member(doc, "confirm"), "seconds"), 30);
  EXPECT_EQ(workgroup(*b), "NEW");
  EXPECT_FALSE(window(*b).pending);
  EXPECT_NE(testsupport::readFile(b->dir + "/audit.log").find(R"("event":"confirm")"), std::string::npos);
  EXPECT_NE(checkLine(*a).find("TALVO-HA OK"), std::string::npos) << checkLine(*a);
}

TEST_F(PairConfirm, AnOperatorConfirmsFromEitherNodeAndNothingElseLandsMeanwhile) {
  pushUnconfirmed();
  const std::string line = checkLine(*a);
  EXPECT_NE(line.find("TALVO-HA WARNING"), std::string::npos) << line;
  EXPECT_NE(line.find("peer confirmation pending until "), std::string::npos) << line;
  auto status = parsed(a->talvo({"status"}).out);
  EXPECT_EQ(str(member(member(status, "peer_history"), "confirmation"), "sender"), "node-a");
  EXPECT_EQ(num(member(member(status, "peer_history"), "newest"), "seq"), 1);

  // While the window is open, no other change lands.
  auto plain = a->talvo({"sync"});
  // Both nodes hold NEW already, and the push is still refused: an open window blocks a push even
  // when it would change nothing.
  EXPECT_EQ(plain.status, 4) << plain.out;
  EXPECT_NE(plain.out.find("confirmation_pending: change 1 waits for its confirmation until "), std::string::npos)
      << plain.out;

  // The window lies on B, so the same command answers "peer" when run on A and "local" when run on
  // B further down.
  auto fromPusher = a->talvo({"confirm"});
  ASSERT_EQ(fromPusher.status, 0) << fromPusher.out << fromPusher.err;
  EXPECT_EQ(str(parsed(fromPusher.out), "node"), "peer");
  EXPECT_FALSE(window(*b).pending);

  a->store(R"({"workgroup":"NEWER"})");
  pushUnconfirmed("NEWER");
  auto onReceiver = b->talvo({"confirm"});
  ASSERT_EQ(onReceiver.status, 0) << onReceiver.out << onReceiver.err;
  EXPECT_EQ(str(parsed(onReceiver.out), "node"), "local");
  EXPECT_EQ(workgroup(*b), "NEWER");

  // The window was closed by the confirm just above, so a repeated one is an error with status 4
  // and not a silent success.
  auto nothing = b->talvo({"confirm"});
  EXPECT_EQ(nothing.status, 4) << nothing.out;
  EXPECT_NE(nothing.out.find("no confirmation is pending"), std::string::npos) << nothing.out;
}

TEST_F(PairConfirm, AWindowThatEndsUnconfirmedRevertsAndWarnsUntilTheNextPush) {
  pushUnconfirmed();
  // The daemon dies inside the window and comes back before its end: it keeps waiting.
  killDaemon(*b);
  // Moved only once the daemon is dead, so the new one reads this deadline at start. The 3 s leave
  // room to see NEW still in place before the revert.
  moveDeadline(*b, std::chrono::system_clock::now() + 3s);
  b->start();
  EXPECT_EQ(workgroup(*b), "NEW");
  // The store and the audit log are two separate writes. Waiting for the store alone could let the
  // audit checks below run before the revert is logged.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return workgroup(*b) == "OLD" &&
               testsupport::readFile(b->dir + "/audit.log").find(R"("event":"revert")") != std::string::npos;
      },
      20s))
      << b->daemon->err();

  const auto s = window(*b);
  EXPECT_FALSE(s.pending);
  ASSERT_TRUE(s.lastRevert);
  EXPECT_EQ(s.lastRevert->status, "applied");
  const std::string audit = testsupport::readFile(b->dir + "/audit.log");
  EXPECT_NE(audit.find(R"("detail":"seq=1 status=applied digest=)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("event":"revert")"), std::string::npos);
  // The revert does not erase the push from the history: it is an entry of its own, the newest,
  // with the node itself as sender.
  const auto history = parsed(b->talvo({"history"}).out);
  const auto& newest = member(history, "entries").asArray().at(0);
  EXPECT_EQ(str(newest, "kind"), "revert");
  EXPECT_EQ(str(newest, "sender"), "local");
  EXPECT_NE(checkLine(*a).find("peer reverted change 1 at "), std::string::npos) << checkLine(*a);

  // The next successful push ends the warning.
  ASSERT_EQ(a->talvo({"sync"}).status, 0);
  EXPECT_FALSE(window(*b).lastRevert);
  EXPECT_NE(checkLine(*a).find("TALVO-HA OK"), std::string::npos) << checkLine(*a);
}

TEST_F(PairConfirm, ADaemonStartedAfterTheDeadlineRevertsAtOnce) {
  pushUnconfirmed();
  killDaemon(*b);
  moveDeadline(*b, std::chrono::system_clock::now() - 1s);
  b->start();
  // The 10 s limit is far shorter than the 60 s window first asked for, so a revert seen here must
  // come from the moved deadline.
  ASSERT_TRUE(testsupport::waitFor([&] { return workgroup(*b) == "OLD" && window(*b).lastRevert; }, 10s))
      << b->daemon->err() << testsupport::readFile(b->dir + "/audit.log");
  EXPECT_FALSE(window(*b).pending);
}

// Neither daemon is started: A's command talks to a scripted peer, and the third node only lends
// its certificate and key.
TEST_F(PairTest, APeerThatDoesNotKnowConfirmedPushesRefusesAndAppliesNothing) {
  a->store(R"({"workgroup":"NEW"})");
  Node standIn(root, "standin", "127.0.0.1");
  auto pin = ha::readCertificate(a->dir + "/id/node.crt");
  ASSERT_TRUE(pin);
  // No real configuration has this digest, so the peer cannot look as if it were in step with A
  // already.
  const std::string state = R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"standin",)"
                            R"("status":"ok","state":"applied","digest":"sha256:x"})";
  // The answers are given in order: the state A asks for first, then a 404 for the confirmed push,
  // as from a peer without that endpoint.
  peerfake::FakePeer peer(standIn.dir + "/id/node.crt", standIn.dir + "/id/node.key", *pin,
                          {{peerfake::reply(200, state)}, {peerfake::reply(404, "404 page not found\n", "text/plain")}});
  Node::expectOK(a->talvo({"peer-import", "--file", standIn.dir + "/id/node.crt", "--address",
                           "127.0.0.1:" + std::to_string(peer.port()), "--fingerprint", standIn.fingerprint()}),
                 "peer-import");
  auto sync = a->talvo({"sync", "--confirm", "60"});
  EXPECT_EQ(sync.status, 4) << sync.out;
  EXPECT_NE(str(parsed(sync.out), "error").find("the peer cannot confirm"), std::string::npos) << sync.out;
  // Exactly two requests: after the 404, A does not fall back to an ordinary push, which would
  // apply the change with no window to revert it.
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(peer.requests()[1].starts_with("POST /v1/apply-confirmed?seconds=60 ")) << peer.requests()[1];
}

TEST_F(PairTest, ConfirmWindowBoundsAreUsageErrors) {
  // One below the lower bound, one above the upper, and no number at all: each gives the same
  // message and the usage status 2.
  for (const char* seconds : {"29", "3601", "x"}) {
    SCOPED_TRACE(seconds);
    auto r = a->talvo({"sync", "--confirm", seconds});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(str(parsed(r.out), "error"), "--confirm: confirmation window must be 30 to 3600 seconds");
  }
  auto alone = a->talvo({"sync", "--no-auto-confirm"});
  EXPECT_EQ(alone.status, 2);
}

}  // namespace
