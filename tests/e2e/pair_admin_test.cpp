// The mistakes a new administrator makes on a running pair, row by row, and
// what the pair says about each now: nothing done on a mistyped option, a
// rotation the peer does not accept yet, a peer whose helper fails, addresses
// that will not be dialled as meant, and members of ha.json no setting reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pair_node.h"

namespace {

using namespace pairnode;

class AdminPair : public PairTest {
 protected:
  std::string audit(const Node& n) const { return testsupport::readFile(n.dir + "/audit.log"); }
};

TEST_F(AdminPair, MistypedOptionsDoNothing) {
  a->store(R"({"workgroup":"A"})");
  a->start();
  b->start();
  const std::string onA = audit(*a), onB = audit(*b), storeB = testsupport::readFile(b->dir + "/store.json");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync", "-n"},
                                               {"sync", "now"},
                                               {"sync", "--confirm"},
                                               {"status", "--chek"},
                                               {"status", "--check", "--chek"},
                                               {"status", "--check", "--timeout"},
                                               {"status", "--check", "--timeout", "0"},
                                               {"status", "--check", "--timeout", "3601"}}) {
    SCOPED_TRACE(args.back());
    auto r = a->talvo(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(member(parsed(r.out), "error").asString().find(args.back()), std::string::npos) << r.out;
  }
  auto help = a->talvo({"sync", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: talvo-ha sync")) << help.out;
  EXPECT_EQ(audit(*a), onA);
  EXPECT_EQ(audit(*b), onB);
  EXPECT_EQ(testsupport::readFile(b->dir + "/store.json"), storeB) << "nothing was pushed";
}

// A rotates and does not re-enrol on B: A is told that the peer refuses its
// certificate and what to run there; B, that A presents another one.
TEST_F(AdminPair, RotationThePeerHasNotEnrolled) {
  a->start();
  b->start();
  auto rotated = a->talvo({"cert-init", "--force"});
  ASSERT_EQ(rotated.status, 0) << rotated.out;
  EXPECT_EQ(str(member(parsed(rotated.out), "identity"), "address"), a->ip);
  a->daemon->signal(SIGTERM);
  a->daemon->wait(10s);
  a->start();

  auto status = a->talvo({"status"});
  EXPECT_EQ(status.status, 3) << status.out;
  auto doc = parsed(status.out);
  EXPECT_NE(str(doc, "peer_error").find("remote error: tls: "), std::string::npos) << status.out;
  EXPECT_TRUE(str(doc, "hint").starts_with("the peer refused this node's certificate: most likely it has not "
                                           "enrolled the current one"))
      << status.out;
  auto sync = a->talvo({"sync"});
  EXPECT_EQ(sync.status, 4);
  EXPECT_EQ(str(parsed(sync.out), "hint"), str(doc, "hint")) << sync.out;
  EXPECT_NE(audit(*a).find(R"(","event":"sync_failed",)"), std::string::npos) << audit(*a);

  auto fromB = b->talvo({"status"});
  EXPECT_EQ(fromB.status, 3);
  EXPECT_TRUE(str(parsed(fromB.out), "hint").starts_with("the peer presented " + a->fingerprint())) << fromB.out;
}

// B's helper fails: A keeps the raw answer in peer_error and shows the
// peer's error entries as peer_errors and in the hint.
TEST(AdminPairFailingPeer, ThePeersErrorRecordIsDecoded) {
  TempDir root;
  const std::string failing = root / "failing.php";
  testsupport::writeFile(failing, "<?php fwrite(STDERR, \"store is locked\"); exit(1);\n");
  Node a(root, "a", "127.0.0.1");
  Node b(root, "b", "127.0.0.2", failing);
  a.enrol(b);
  b.enrol(a);
  a.start();
  b.start();

  auto status = a.talvo({"status"});
  EXPECT_EQ(status.status, 3) << status.out;
  auto doc = parsed(status.out);
  const std::string entry = "state_unavailable: configuration helper failed: store is locked";
  EXPECT_TRUE(str(doc, "peer_error").starts_with("peer returned HTTP 500: {")) << status.out;
  EXPECT_NE(str(doc, "peer_error").find(entry), std::string::npos) << status.out;
  EXPECT_EQ(member(doc, "peer_errors"), ha::json::Value(ha::json::Array{entry})) << status.out;
  EXPECT_EQ(str(doc, "hint"),
            "the peer reported " + entry + ": mend it on the peer (its talvo-ha state and system log say more)");
  EXPECT_NE(status.err.find("talvo-ha: hint: the peer reported "), std::string::npos) << status.err;

  auto sync = a.talvo({"sync"});
  EXPECT_EQ(sync.status, 4) << sync.out;
  EXPECT_EQ(member(parsed(sync.out), "peer_errors"), ha::json::Value(ha::json::Array{entry})) << sync.out;
  const std::string log = testsupport::readFile(a.dir + "/audit.log");
  EXPECT_NE(log.find(R"({"detail":"to=)" + b.address() + R"( reason=peer returned HTTP 500: {\"schema_version\":1,)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(store is locked\"]}","event":"sync_failed","time":")"), std::string::npos) << log;
}

// Accepted as before, but reported: an address without a port, one the
// enrolled certificate does not cover, and members of ha.json no setting reads.
TEST_F(AdminPair, ChecksReportWhatWillNotWorkAsMeant) {
  a->start();
  b->start();
  auto set = a->talvo({"config-set", "--peer-address", b->ip});
  ASSERT_EQ(set.status, 0) << set.out;
  const std::string noPort = "peer address " + b->ip + " names no port: the client will dial port 443, while the "
                             "daemon listens on 7443 by default";
  EXPECT_EQ(str(parsed(set.out), "warning"), noPort);

  auto check = a->talvo({"status", "--check"});
  EXPECT_EQ(check.status, 2) << check.out;  // the peer is not reached on 443 either
  EXPECT_NE(check.out.find(noPort), std::string::npos) << check.out;

  ASSERT_EQ(a->talvo({"config-set", "--peer-address", "127.0.0.9:" + std::to_string(b->port)}).status, 0);
  check = a->talvo({"status", "--check"});
  EXPECT_NE(check.out.find("enrolled peer certificate does not cover 127.0.0.9: certificate is valid only for IP " +
                           b->ip),
            std::string::npos)
      << check.out;

  // A typo in a member name: the default is used, as always, but no longer without a word.
  std::string text = testsupport::readFile(a->config);
  text.insert(1, R"("socket_pth": "/tmp/x.sock", "Audit_File": ")" + a->dir + R"(/audit.log", "zzz": 1, )");
  testsupport::writeFile(a->config, text, 0600);
  auto serveCheck = a->talvo({"serve", "--check"});
  auto doc = parsed(serveCheck.out);
  EXPECT_EQ(str(doc, "warning"),
            "socket_pth: unknown member; did you mean socket_path?; zzz: unknown member; enrolled peer certificate "
            "does not cover 127.0.0.9: certificate is valid only for IP " + b->ip)
      << serveCheck.out;
}

// What makes a pair no pair: two nodes with one identity, or two with the
// same role. The peer's role is shown in the document either way.
TEST_F(AdminPair, ChecksSeeNodesThatAreNoPair) {
  for (const Node* n : {a.get(), b.get()}) ASSERT_EQ(n->talvo({"config-set", "--sync-role", "secondary"}).status, 0);
  testsupport::writeFile(b->dir + "/installation.json", R"({"installation_id":"node-a"})");
  a->start();
  b->start();
  auto check = a->talvo({"status", "--check"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_EQ(checkText(check.out), "TALVO-HA CRITICAL - both nodes carry the same node identity node-a; both nodes are secondary\n");
  auto status = a->talvo({"status"});
  EXPECT_EQ(str(parsed(status.out), "peer_sync_role"), "secondary") << status.out;

  ASSERT_EQ(b->talvo({"config-set", "--sync-role", "primary"}).status, 0);
  b->daemon->signal(SIGHUP);
  ASSERT_TRUE(testsupport::waitFor([&] { return str(parsed(a->talvo({"status"}).out), "peer_sync_role") == "primary"; }, 10s));
  EXPECT_EQ(checkText(a->talvo({"status", "--check"}).out), "TALVO-HA CRITICAL - both nodes carry the same node identity node-a\n");

  // This node's own certificate enrolled as the peer's: seen from the files alone.
  const std::string enrolled(member(parsed(testsupport::readFile(a->config)), "peer_cert_file").asString());
  testsupport::writeFile(enrolled, testsupport::readFile(a->dir + "/id/node.crt"));
  check = a->talvo({"status", "--check"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_NE(check.out.find("both nodes carry the same certificate " + a->fingerprint()), std::string::npos) << check.out;
}

// A peer that accepts the connection and never says a word: the check ends
// inside its --timeout with a line that says so, before a monitoring system
// would kill it as UNKNOWN.
TEST_F(AdminPair, SilentPeerEndsTheCheckWithinItsTimeout) {
  a->start();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(b->port));
  ASSERT_EQ(::inet_pton(AF_INET, b->ip.c_str(), &addr.sin_addr), 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // never accepted: the kernel completes the handshake, nobody answers

  const auto begin = std::chrono::steady_clock::now();
  auto check = a->talvo({"status", "--check", "--timeout", "2"});
  const auto took = std::chrono::steady_clock::now() - begin;
  ::close(listener);
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_TRUE(check.out.starts_with("TALVO-HA CRITICAL - peer did not answer within 2 s")) << check.out;
  EXPECT_LT(took, 8s) << check.out;

  auto misplaced = a->talvo({"status", "--timeout", "2"});
  EXPECT_EQ(misplaced.status, 2) << misplaced.out;
  EXPECT_EQ(str(parsed(misplaced.out), "error"), "--timeout goes with --check") << misplaced.out;
}

}  // namespace
