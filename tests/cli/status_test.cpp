// status and status --check against a scripted peer, for what only a peer
// that answers some requests and not others shows: what could not be read is
// said, never passed over.
#include <gtest/gtest.h>

#include <chrono>

#include "ha/cert.h"
#include "ha/json.h"
#include "support/support.h"
#include "unit/peer_fake.h"

namespace {

using namespace std::chrono_literals;
using peerfake::Canned;
using peerfake::FakePeer;
using peerfake::reply;
using testsupport::runTalvo;
using testsupport::TempDir;

const std::string kStateBody =
    R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-b","status":"ok","state":"applied","digest":"sha256:)" +
    std::string(64, 'b') + R"(","config":{"samba":null,"squidauth":null}})";

std::string text(const ha::json::Value& doc, std::string_view name) {
  const auto* m = doc.find(name);
  return m && m->isString() ? std::string(m->asString()) : "";
}

// This node (no daemon running) and a scripted peer B, enrolled with each other.
class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(ha::initIdentity(dir / "a", "127.0.0.1", "", 0s, now));
    ASSERT_TRUE(ha::initIdentity(dir / "b", "127.0.0.1", "", 0s, now));
  }
  std::unique_ptr<FakePeer> peer(std::vector<Canned> answers) {
    auto p = std::make_unique<FakePeer>(dir / "b/node.crt", dir / "b/node.key", *ha::readCertificate(dir / "a/node.crt"),
                                        std::move(answers));
    testsupport::writeFile(config, R"({"cert_file":")" + dir / "a/node.crt" + R"(","key_file":")" + dir / "a/node.key" +
                                       R"(","peer_cert_file":")" + dir / "b/node.crt" +
                                       R"(","peer_address":"127.0.0.1:)" + std::to_string(p->port()) +
                                       R"(","socket_path":")" + dir / "ha.sock" + R"(","nonce_file":")" +
                                       dir / "nonces.json" + R"(","audit_file":")" + dir / "audit.log" + R"("})",
                           0600);
    return p;
  }
  TempDir dir;
  std::string config = dir / "ha.json";
};

// The peer's state came, then the peer fell silent: the role and the history
// the check goes on to read are cut off by its --timeout, and it says so.
TEST_F(ScriptedPeer, ReadsCutOffByTheTimeoutAreNamed) {
  auto b = peer({{reply(200, kStateBody)}, {.silent = true}, {.silent = true}});
  auto r = runTalvo({"status", "--check", "--timeout", "2"}, config);
  EXPECT_EQ(r.status, 2) << r.out;  // the local daemon is not running
  EXPECT_NE(r.out.find("; not read within 2 s: peer_sync_role, peer_history | "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("peer did not answer"), std::string::npos) << r.out;
}

// A role the peer could not give is "unknown" as before, and why stands beside it.
TEST_F(ScriptedPeer, AFailedRoleSaysWhy) {
  auto b = peer({{reply(200, kStateBody)},
                 {reply(500, R"({"status":"error"})")},
                 {reply(404, "404 page not found\n", "text/plain")},
                 {reply(200, R"({"diagnostics":{}})")}});
  auto r = runTalvo({"status"}, config);
  EXPECT_EQ(r.status, 0) << r.out;
  auto doc = ha::json::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(text(*doc, "peer_sync_role"), "unknown");
  EXPECT_EQ(text(*doc, "peer_sync_role_error"), "peer returned HTTP 500") << r.out;
  EXPECT_EQ(doc->find("not_read_in_time"), nullptr) << r.out;
}

}  // namespace
