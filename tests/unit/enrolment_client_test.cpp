// Enrolment and the peer client read a peer address the same way: every
// address is tried through both, the enrolment against B's certificate and the
// client against a stand-in for B's daemon that presents it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ha/cert/identity.h"
#include "ha/enrol.h"
#include "ha/peer.h"
#include "peer_fake.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using peerfake::FakePeer;
using peerfake::reply;

const std::string kStateBody =
    R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-b","status":"ok","state":"applied",)"
    R"("digest":"sha256:d","config":{"samba":null,"squidauth":null}})";

std::string withPort(std::string address, int port) {
  if (auto at = address.find("{port}"); at != std::string::npos) address.replace(at, 6, std::to_string(port));
  return address;
}

TEST(PeerAddress, EnrolmentAndClientAcceptTheSameAddresses) {
  testsupport::TempDir dir;
  ASSERT_TRUE(ha::initIdentity(dir / "a", "127.0.0.1", "node-a", 0s, std::chrono::system_clock::now()));
  ASSERT_TRUE(ha::initIdentity(dir / "b", "127.0.0.1", "node-b", 0s, std::chrono::system_clock::now()));
  ha::Config cfg = ha::defaultConfig();
  cfg.certFile = dir / "a/node.crt";
  cfg.keyFile = dir / "a/node.key";
  cfg.peerCertFile = dir / "b/node.crt";
  cfg.auditFile = dir / "audit.log";

  struct Case {
    std::string address;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:{port}", true},
      {"[127.0.0.1]:{port}", true},
      {"[::ffff:127.0.0.1]:{port}", true},  // the IPv4-mapped form names the same address
      {"127.0.0.2:{port}", false},          // not named by the certificate
      {"127.0.0.1:{port}0000", false},      // past the port range
      {"127.0.0.1:x{port}", false},
      {":{port}", false},
      {"[127.0.0.1:{port}", false},
  };
  for (const auto& c : cases) {
    auto peer = std::make_unique<FakePeer>(dir / "b/node.crt", dir / "b/node.key", *ha::readCertificate(cfg.certFile),
                                           std::vector<peerfake::Canned>{{reply(200, kStateBody)}});
    const std::string address = withPort(c.address, peer->port());
    SCOPED_TRACE(address);

    ha::Config enrolling = cfg;
    auto enrolled = ha::importPeer(enrolling, dir / "b/node.crt", "", address, std::chrono::system_clock::now());
    EXPECT_EQ(enrolled.has_value(), c.accepted) << (enrolled ? "" : enrolled.error().text());

    ha::Config client = cfg;
    client.peerAddress = address;
    auto state = ha::peerState(client, ha::deadlineAfter(20s));
    EXPECT_EQ(state.has_value(), c.accepted) << (state ? "" : state.error().text());
  }
}

}  // namespace
