// A pair whose daemons run on with what they loaded while the files change
// under them: status tells which step (a reload, a restart) takes the files
// over, and says nothing of a daemon it cannot ask.
#include <gtest/gtest.h>
#include <signal.h>

#include "pair_node.h"

namespace {

using namespace pairnode;
using ha::json::Value;

struct Loaded {
  Texts reload, restart;
  std::string nodeFingerprint, peerFingerprint;
};

Loaded loadedOf(const Value& status) {
  const Value& m = member(status, "loaded");
  return {texts(member(m, "reload_needed")), texts(member(m, "restart_needed")), str(m, "node_fingerprint"),
          str(m, "peer_fingerprint")};
}

constexpr std::string_view kReloadHint =
    "reload the daemon to take over the files: service talvo_ha reload (or send SIGHUP to the daemon)";

class LoadedPair : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    a->store(R"({"workgroup":"X"})");
    b->store(R"({"workgroup":"X"})");
    a->start();
    b->start();
  }
  // Until the daemon of `n` serves with its node certificate on disk.
  static bool servesItsIdentity(const Node& n) {
    return loadedOf(parsed(n.talvo({"status"}).out)).nodeFingerprint == n.fingerprint();
  }
};

TEST_F(LoadedPair, AReEnrolledPeerNeedsAReloadUntilSighup) {
  auto fresh = a->talvo({"status"});
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  auto freshDoc = parsed(fresh.out);
  const Loaded start = loadedOf(freshDoc);
  EXPECT_EQ(start.reload, Texts{}) << fresh.out;
  EXPECT_EQ(start.restart, Texts{}) << fresh.out;
  EXPECT_EQ(start.nodeFingerprint, a->fingerprint());
  EXPECT_EQ(start.peerFingerprint, b->fingerprint());
  EXPECT_EQ(member(freshDoc, "hint").kind(), ha::json::Kind::Null) << fresh.out;
  EXPECT_EQ(fresh.err, "");

  // B rotates and reloads; A enrols B's new certificate and does not reload.
  const std::string old = b->fingerprint();
  Node::expectOK(b->talvo({"cert-init", "--force", "--address", b->ip}), "cert-init --force");
  ASSERT_NE(b->fingerprint(), old);
  b->daemon->signal(SIGHUP);
  ASSERT_TRUE(testsupport::waitFor([&] { return servesItsIdentity(*b); }, 10s)) << b->daemon->err();
  a->enrol(*b);

  auto stale = a->talvo({"status"});
  EXPECT_EQ(stale.status, 0) << stale.out;
  auto staleDoc = parsed(stale.out);
  const Loaded pinned = loadedOf(staleDoc);
  EXPECT_EQ(pinned.reload, Texts{"peer certificate"}) << stale.out;
  EXPECT_EQ(pinned.restart, Texts{}) << stale.out;
  EXPECT_EQ(pinned.peerFingerprint, old);
  EXPECT_EQ(str(staleDoc, "hint"), kReloadHint);
  EXPECT_EQ(stale.err, "talvo-ha: reload needed: peer certificate\ntalvo-ha: hint: " + std::string(kReloadHint) + "\n");
  // A's daemon still pins B's old certificate: B cannot reach it, so the pair fails.
  auto check = a->talvo({"status", "--check"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_EQ(checkText(check.out), "TALVO-HA CRITICAL - reload needed: peer certificate (service talvo_ha reload)\n");
  EXPECT_EQ(b->talvo({"status", "--check"}).status, 2);

  a->daemon->signal(SIGHUP);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return loadedOf(parsed(a->talvo({"status"}).out)).peerFingerprint == b->fingerprint(); }, 10s))
      << a->daemon->err();
  auto reloaded = a->talvo({"status"});
  EXPECT_EQ(loadedOf(parsed(reloaded.out)).reload, Texts{}) << reloaded.out;
  EXPECT_EQ(member(parsed(reloaded.out), "hint").kind(), ha::json::Kind::Null) << reloaded.out;
  for (const Node* n : {a.get(), b.get()}) {
    auto ok = n->talvo({"status", "--check"});
    EXPECT_EQ(ok.status, 0) << ok.out;
  }
}

// A setting the daemon bound at start: a reload does not take it over, so
// it stays a restart after the SIGHUP as before.
TEST_F(LoadedPair, ARestartOnlySettingNeedsARestart) {
  const std::string port = std::to_string(testsupport::freePort(a->ip));
  Node::expectOK(a->talvo({"config-set", "--listen-port", port}), "config-set");
  const std::string hint =
      "restart the daemon to take over the configuration file: service talvo_ha restart (a reload does not change "
      "listen_port)";

  auto expectRestart = [&] {
    auto r = a->talvo({"status"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto doc = parsed(r.out);
    EXPECT_EQ(loadedOf(doc).restart, Texts{"listen_port"}) << r.out;
    EXPECT_EQ(loadedOf(doc).reload, Texts{}) << r.out;
    EXPECT_EQ(str(doc, "hint"), hint);
    auto check = a->talvo({"status", "--check"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_EQ(checkText(check.out), "TALVO-HA WARNING - restart needed: listen_port (service talvo_ha restart)\n");
  };
  expectRestart();
  const auto reloads = [&] {
    const std::string log = testsupport::readFile(a->dir + "/audit.log");
    std::size_t n = 0;
    for (auto at = log.find(R"("event":"reload")"); at != std::string::npos; at = log.find(R"("event":"reload")", at + 1)) ++n;
    return n;
  };
  a->daemon->signal(SIGHUP);
  ASSERT_TRUE(testsupport::waitFor([&] { return reloads() == 1; }, 10s)) << a->daemon->err();
  expectRestart();
}

// A daemon that cannot be asked is no difference: status says it does not know.
TEST_F(LoadedPair, AStoppedDaemonIsUnknownNotADifference) {
  a->daemon.reset();
  auto r = a->talvo({"status"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto doc = parsed(r.out);
  EXPECT_EQ(member(doc, "loaded").kind(), ha::json::Kind::Null) << r.out;
  EXPECT_TRUE(str(doc, "loaded_error").starts_with("talvo-ha daemon is not reachable: ")) << r.out;
  EXPECT_EQ(str(doc, "hint"), "start the service: service talvo_ha start");
  auto check = a->talvo({"status", "--check"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_TRUE(checkText(check.out).starts_with("TALVO-HA CRITICAL - local: talvo-ha daemon is not reachable: "))
      << check.out;
  EXPECT_EQ(check.out.find("needed"), std::string::npos) << check.out;
}

}  // namespace
