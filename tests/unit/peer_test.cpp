/*
 * Runs the client side of the peer protocol over real TLS connections against a scripted FakePeer
 * and checks results, error texts, audit lines and the number of connections. The fixture creates
 * identities for both nodes, and peerB() starts the fake and writes its port into cfg, so it has
 * to run before the client call that should reach it. FakePeer hands out replies in the order of
 * connections and answers HTTP 500 once they run out. For a push the first reply therefore serves
 * the state query, the second the apply and a third the state read again after a lost answer. The
 * local configuration comes from a small PHP script that some tests rewrite.
 */
#include "ha/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ha/cert.h"
#include "ha/httpclient.h"
#include "ha/local.h"
#include "peer_fake.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using peerfake::Canned;
using peerfake::FakePeer;
using peerfake::reply;
using testsupport::TempDir;

// A self-signed certificate for 127.0.0.1 that expired yesterday.
std::pair<std::string, std::string> expiredCertificate() {
  // The key stays owned by this function: X509_set_pubkey does not take it over, so it is freed at
  // the end beside the certificate.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. The name is copied, so the
  // CN has to be in place before this call.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // Both offsets count from the real current time, not from kClock: valid from 48 hours ago until
  // 24 hours ago, a window that lies wholly in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), -48 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), -24 * 3600);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  // X509_add_ext stores a copy, which is why the extension is still freed here.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the encoded fields, so it comes after the last of them is set; a later
  // change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which carries no terminator: the text is copied
    // by its length, and before BIO_free releases it.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keyPem};
}

// Initialized in order of definition, so kAt has to stay above kClock, which is built from it.
const ha::TimePoint kAt = *ha::parseTime("2026-03-01T12:00:00Z");
const ha::Clock kClock = ha::fixedClock(kAt);

// Has the form of a digest but is not computed from any configuration, so a test that meets it
// again knows it came from the peer's reply. The state body below pairs it with an empty
// configuration.
const std::string kDigest = "sha256:" + std::string(64, 'b');
const std::string kStateBody =
    R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-b","status":"ok","state":"applied","digest":")" +
    kDigest + R"(","config":{"samba":null,"squidauth":null}})";

// Node A (the client) and node B (the fake peer), each with an identity that
// names 127.0.0.1, enrolled with each other.
class PeerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dated by the system clock and not by kClock, because these certificates are verified in real
    // handshakes.
    ASSERT_TRUE(ha::initIdentity(dir / "a", "127.0.0.1", "", 0s, std::chrono::system_clock::now()));
    ASSERT_TRUE(ha::initIdentity(dir / "b", "127.0.0.1", "", 0s, std::chrono::system_clock::now()));
    cfg = ha::defaultConfig();
    cfg.certFile = dir / "a/node.crt";
    cfg.keyFile = dir / "a/node.key";
    cfg.peerCertFile = dir / "b/node.crt";
    cfg.auditFile = dir / "audit.log";
    cfg.phpHelper = dir / "helper.php";
    // Push takes its local configuration from what this script prints. Tests that need the digest
    // of it repeat the same JSON, so the two have to change together.
    testsupport::writeFile(cfg.phpHelper,
                           R"(<?php echo '{"config":{"samba":{"a":1},"squidauth":null},"state":{"state":"applied"}}';)");
  }
  // Dereferences without a check: the identity directory must exist already, as "a" and "b" do
  // after SetUp().
  ha::Certificate certOf(const std::string& name) { return *ha::readCertificate(dir / (name + "/node.crt")); }
  // Starts a fake that accepts node A as its client and points cfg.peerAddress at the port it was
  // given; a later call redirects the client to the newer fake. The key is B's in either case, so
  // a certFile passed in must begin with B's certificate. The caller has to hold the pointer,
  // since destroying the fake stops its listener.
  std::unique_ptr<FakePeer> peerB(std::vector<Canned> answers, const std::string& certFile = "") {
    auto p = std::make_unique<FakePeer>(certFile.empty() ? dir / "b/node.crt" : certFile, dir / "b/node.key",
                                        certOf("a"), std::move(answers));
    cfg.peerAddress = "127.0.0.1:" + std::to_string(p->port());
    return p;
  }
  static std::string text(const ha::Error& e) { return e.text(); }

  TempDir dir;
  ha::Config cfg;
};

TEST_F(PeerClientTest, StateReplies) {
  // 300,000 characters exceed the 262,144 bytes of the limit, so the cut falls inside the node_id
  // string and leaves it without a closing quote. Product and schema come first and are right,
  // which rules out the version check as the cause of the failure.
  const std::string big = R"({"schema_version":1,"product":"talvo-ha","node_id":")" + std::string(300000, 'x') + R"("})";
  // The rows pin down two details: blanks outside ASCII are trimmed from an error body too, and
  // the product is compared by case, so "Talvo-ha" is a mismatch. A missing schema version is
  // treated like a wrong one.
  struct Case {
    std::string name;
    std::string raw;
    std::string error;  // empty: success
  } cases[] = {
      {"ok", reply(200, kStateBody), ""},
      {"http 500 body trimmed", reply(500, "  {\"errors\":[\"state_unavailable: x\"]}\n"),
       R"(peer returned HTTP 500: {"errors":["state_unavailable: x"]})"},
      {"http 502 body trimmed of wide blanks", reply(502, "\xC2\xA0" "bad gateway\xE3\x80\x80\r\n"),
       "peer returned HTTP 502: bad gateway"},
      {"other product", reply(200, R"({"schema_version":1,"product":"Talvo-ha"})"), "peer protocol/version mismatch"},
      {"schema 2", reply(200, R"({"schema_version":2,"product":"talvo-ha"})"), "peer protocol/version mismatch"},
      {"no schema", reply(200, R"({"product":"talvo-ha"})"), "peer protocol/version mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake with one reply for each row; it is destroyed at the end of the round, so no row can
    // use up the reply of another.
    auto peer = peerB({{c.raw}});
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->nodeID, "node-b");
      EXPECT_EQ(got->digest, kDigest);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Cut at 256 KiB, the rest of the document never arrives: a decoding error.
  auto peer = peerB({{reply(200, big)}});
  auto got = ha::peerState(cfg, ha::kNoDeadline);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text(), "peer protocol/version mismatch");
  // The fake records a request before it writes the reply, so the entry is there once the client
  // has returned. at() throws if nothing was recorded instead of reading past the end.
  auto request = peer->requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /v1/state HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: " + cfg.peerAddress + "\r\n"), std::string::npos) << request;
}

// The diagnostics query is looser than the state query: a foreign product name is accepted and a
// missing diagnostics member is a success without a value. An HTTP error is reported by its status
// alone, without the body.
TEST_F(PeerClientTest, DiagnosticsReplies) {
  {
    auto peer = peerB({{reply(503, R"({"diagnostics":{"a":1}})")}});
    auto got = ha::peerDiagnostics(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "peer diagnostics returned HTTP 503");
  }
  {
    auto peer = peerB({{reply(200, "{}")}});
    auto got = ha::peerDiagnostics(cfg, ha::kNoDeadline);
    ASSERT_TRUE(got) << got.error().text();
    // Two layers: the outer result says whether the query worked, the inner optional whether the
    // peer sent diagnostics.
    EXPECT_FALSE(got->has_value());
  }
  {
    auto peer = peerB({{reply(200, R"({"diagnostics":{"php":"8.2"},"product":"other"})")}});
    auto got = ha::peerDiagnostics(cfg, ha::kNoDeadline);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->at("php").asString(), "8.2");
  }
  {
    auto peer = peerB({{reply(200, "diagnostics are down", "text/plain")}});
    EXPECT_FALSE(ha::peerDiagnostics(cfg, ha::kNoDeadline));
  }
}

TEST_F(PeerClientTest, PushSendsTheRequestAndAuditsSuccess) {
  const std::string applied =
      R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-b","status":"applied","state":"applied","digest":"sha256:d"})";
  auto peer = peerB({{reply(200, kStateBody)}, {reply(200, applied)}});
  auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
  ASSERT_TRUE(got.ok()) << got.error->text();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->status, "applied");
  EXPECT_EQ(peer->accepted(), 2);  // a separate connection for the state query and the post

  auto post = peer->requests().at(1);
  EXPECT_TRUE(post.starts_with("POST /v1/apply HTTP/1.1\r\n")) << post;
  EXPECT_NE(post.find("Content-Type: application/json\r\n"), std::string::npos);
  // The body starts four characters after the start of the blank line that ends the headers;
  // decoding it with the decoder for requests shows that the receiving side can read what was
  // sent.
  auto body = ha::decodeRequest(post.substr(post.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->schemaVersion, 1);
  EXPECT_EQ(body->product, "talvo-ha");
  // The base digest is the one the state reply reported, so the apply names the configuration it
  // expects to replace.
  EXPECT_EQ(body->baseDigest, kDigest);
  // Computed again from the configuration inside the request, so digest and content cannot drift
  // apart unnoticed.
  EXPECT_EQ(body->digest, *ha::digest(body->config));
  EXPECT_TRUE(std::regex_match(body->nonce, std::regex("[0-9a-f]{48}"))) << body->nonce;
  EXPECT_EQ(body->sentAt, "2026-03-01T12:00:00Z");  // from the clock it was given

  auto log = testsupport::readFile(cfg.auditFile);
  // The audit line takes its digest from the peer's answer to the apply, "sha256:d", not from the
  // request.
  EXPECT_NE(log.find("to=" + cfg.peerAddress + " status=applied digest=sha256:d"), std::string::npos) << log;
}

TEST_F(PeerClientTest, PushRefusals) {
  // Left without its closing brace: each row that uses it adds the brace, with or without an
  // errors member before it.
  const std::string head = R"({"schema_version":1,"product":"talvo-ha","node_id":"node-b","status":"conflict","state":"conflict","digest":"d")";
  // Whether a push counts as refused depends on the body being readable and not on the HTTP status
  // alone: plain text fails as malformed under 200 just as under 502. Several entries are joined
  // with "; ", and none leaves the text after the colon empty.
  struct Case {
    std::string name;
    std::string raw;
    std::string error;
    bool withReply;  // a readable refusal; anything else is a failed push
  } cases[] = {
      {"one entry", reply(409, head + R"(,"errors":["replay_rejected: replayed request nonce"]})"),
       "peer rejected synchronization: replay_rejected: replayed request nonce", true},
      {"two entries", reply(422, head + R"(,"errors":["a: x","b: y"]})"), "peer rejected synchronization: a: x; b: y", true},
      {"no entries", reply(409, head + "}"), "peer rejected synchronization: ", true},
      {"plain text 200", reply(200, "all good", "text/plain"), "peer returned malformed response (HTTP 200)", false},
      {"plain text 502", reply(502, "<html>bad gateway</html>", "text/html"), "peer returned malformed response (HTTP 502)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = peerB({{reply(200, kStateBody)}, {c.raw}});
    // The log grows from row to row, so each row compares against what was there plus exactly one
    // new line.
    const std::string before = testsupport::readFile(cfg.auditFile);
    auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), c.error);
    EXPECT_EQ(got.value.has_value(), c.withReply);
    EXPECT_EQ(got.refused, c.withReply);
    // An exact match of the whole line, including the order of its keys and the time from kClock.
    // The event is sync_refused for a readable refusal and sync_failed otherwise.
    EXPECT_EQ(testsupport::readFile(cfg.auditFile),
              before + R"({"detail":"to=)" + cfg.peerAddress + " reason=" + c.error + R"(","event":")" +
                  (c.withReply ? "sync_refused" : "sync_failed") + R"(","time":"2026-03-01T12:00:00Z"})" + "\n");
  }
}

// The peer takes the apply and the connection ends without an answer: the
// error stays what the transport says, and the peer's state, read again, tells
// whether the configuration landed; sync says so in its hint.
TEST_F(PeerClientTest, ALostAnswerIsToldApartByThePeersStateReadAgain) {
  // The digest of what the helper script from SetUp() prints, and so of what push sends; the JSON
  // here has to match that script.
  const std::string sent = ha::decodeLocalState(R"({"config":{"samba":{"a":1},"squidauth":null}})")->digest;
  // The configuration in the body is the same for whichever digest is passed. The "not applied"
  // row thus shows that the verdict follows the reported digest and not the content beside it.
  auto stateWith = [](const std::string& digest) {
    return reply(200, R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-b","status":"ok","state":"applied","digest":")" +
                          digest + R"(","config":{"samba":{"a":1},"squidauth":null}})");
  };
  struct Case {
    const char* name;
    std::vector<Canned> afterTheApply;
    ha::Landing landing;
    std::string hint;
  } cases[] = {
      {"applied", {{stateWith(sent)}}, ha::Landing::Applied,
       "the peer holds the configuration that was sent: it was applied, its answer was lost"},
      {"not applied", {{stateWith(kDigest)}}, ha::Landing::NotApplied,
       "the peer's answer was lost, and it does not hold the configuration that was sent: it was not applied, or not "
       "yet; talvo-ha diff compares the two nodes again"},
      {"state unreadable", {{reply(500, "busy")}}, ha::Landing::Unknown,
       "the peer's answer was lost and its state could not be read again (peer returned HTTP 500: busy): whether the "
       "configuration was applied is not known; talvo-ha diff tells once the peer answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First the state query, then the apply, whose entry sets drop: the fake reads the request and
    // closes the socket without a TLS shutdown. What follows answers the state query made
    // afterwards.
    std::vector<Canned> answers{{reply(200, kStateBody)}, {"", false, true}};
    answers.insert(answers.end(), c.afterTheApply.begin(), c.afterTheApply.end());
    auto peer = peerB(answers);
    auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
    ASSERT_FALSE(got.ok());
    // Has to be compared before the second peerB() call below, which puts another port into
    // cfg.peerAddress.
    EXPECT_EQ(got.error->text(), "POST https://" + cfg.peerAddress + "/v1/apply: tls: connection closed without close_notify");
    EXPECT_FALSE(got.value);
    ASSERT_TRUE(got.lostAnswer);
    EXPECT_EQ(got.lostAnswer->landing, c.landing);
    // State, apply, and the state once more.
    EXPECT_EQ(peer->accepted(), 3);

    // The same through the command: the error text as it was, the hint beside it.
    auto again = peerB(answers);
    std::string config = dir / "ha.json";
    // Saved after the second fake has put its port into cfg, because the command learns the
    // address from this file. A second fake is needed since the first has used up its replies.
    ASSERT_TRUE(cfg.save(config));
    testsupport::ProcOptions opts;
    opts.cwd = dir.path();
    auto r = testsupport::runTalvo({"sync"}, config, opts);
    // The exit status is the same for the three outcomes; only the hint tells them apart.
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    auto doc = ha::json::parse(r.out);
    ASSERT_TRUE(doc && doc->isObject()) << r.out;
    EXPECT_EQ(ha::stringValue(&doc->asObject(), "error"),
              "POST https://" + cfg.peerAddress + "/v1/apply: tls: connection closed without close_notify");
    EXPECT_EQ(ha::stringValue(&doc->asObject(), "hint"), c.hint);
  }

  // An answer, even one that makes no sense, is no lost answer: the state is not read again.
  auto answered = peerB({{reply(200, kStateBody)}});
  // The script holds the state reply alone, so the apply gets the fake's HTTP 500 with a text that
  // is not JSON. That is an answer, hence a malformed response and no third connection.
  auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "peer returned malformed response (HTTP 500)");
  EXPECT_FALSE(got.lostAnswer);
  EXPECT_EQ(answered->accepted(), 2);
}

TEST_F(PeerClientTest, PushStopsBeforeSendingWhenAStepFails) {
  auto peer = peerB({{reply(500, "down")}});
  auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "peer returned HTTP 500: down");
  EXPECT_FALSE(got.value);
  EXPECT_EQ(peer->accepted(), 1);

  // The helper's standard error becomes the reason in the message, without its trailing newline.
  testsupport::writeFile(cfg.phpHelper, "<?php fwrite(STDERR, \"store locked\\n\"); exit(1);");
  got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
  EXPECT_EQ(got.error->text(), "configuration helper failed: store locked");
  EXPECT_EQ(peer->accepted(), 1);  // the peer is not asked when the local state is missing
}

// Each block arranges for a single cause of refusal, with the other checks satisfied. Blocks that
// enrol another certificate put B's back at their end, because the next block relies on it.
TEST_F(PeerClientTest, TransportRefusals) {
  // B presents a certificate A never enrolled.
  ASSERT_TRUE(ha::initIdentity(dir / "other", "127.0.0.1", "", 0s, std::chrono::system_clock::now()));
  {
    // Built directly because peerB() would pair the certificate with B's key; the address then has
    // to be set by hand.
    auto peer = std::make_unique<FakePeer>(dir / "other/node.crt", dir / "other/node.key", certOf("a"),
                                           std::vector<Canned>{{reply(200, kStateBody)}});
    cfg.peerAddress = "127.0.0.1:" + std::to_string(peer->port());
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "GET https://" + cfg.peerAddress + "/v1/state: peer certificate is not the enrolled certificate");
    // The front end's hint reads both fingerprints from the error, not from its text.
    const auto* mismatch = got.error().fact<ha::tls::PinMismatch>();
    // Stops the test here if the error carries no such fact, before the pointer is used.
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->presented, *ha::fingerprint(dir / "other/node.crt"));
    EXPECT_EQ(mismatch->enrolled, *ha::fingerprint(cfg.peerCertFile));
  }
  // The enrolled certificate followed by another one: the client takes exactly one.
  {
    // The enrolled certificate comes first, so it is the one that matches B's key and the pin;
    // only the extra certificate behind it can cause the refusal.
    testsupport::writeFile(dir / "chain.crt",
                           testsupport::readFile(dir / "b/node.crt") + testsupport::readFile(dir / "other/node.crt"));
    auto peer = peerB({{reply(200, kStateBody)}}, dir / "chain.crt");
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("peer certificate is not the enrolled certificate"), std::string::npos)
        << got.error().text();
  }
  // The enrolled certificate names 127.0.0.2 only, the peer is reached as 127.0.0.1.
  {
    ASSERT_TRUE(ha::initIdentity(dir / "b2", "127.0.0.2", "", 0s, std::chrono::system_clock::now()));
    // Enrolling the very certificate the fake presents satisfies the pin, which leaves the address
    // as the only thing wrong.
    cfg.peerCertFile = dir / "b2/node.crt";
    auto peer = std::make_unique<FakePeer>(dir / "b2/node.crt", dir / "b2/node.key", certOf("a"),
                                           std::vector<Canned>{{reply(200, kStateBody)}});
    cfg.peerAddress = "127.0.0.1:" + std::to_string(peer->port());
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("IP address mismatch"), std::string::npos) << got.error().text();
    cfg.peerCertFile = dir / "b/node.crt";
  }
  // An enrolled certificate that has expired.
  {
    auto [certPem, keyPem] = expiredCertificate();
    testsupport::writeFile(dir / "expired.crt", certPem);
    testsupport::writeFile(dir / "expired.key", keyPem, 0600);
    cfg.peerCertFile = dir / "expired.crt";
    auto peer = std::make_unique<FakePeer>(dir / "expired.crt", dir / "expired.key", certOf("a"),
                                           std::vector<Canned>{{reply(200, kStateBody)}});
    cfg.peerAddress = "127.0.0.1:" + std::to_string(peer->port());
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("expired"), std::string::npos) << got.error().text();
    cfg.peerCertFile = dir / "b/node.crt";
  }
  // B does not trust A: under TLS 1.3 the refusal arrives after the handshake,
  // and the error must still say what B objected to.
  {
    // The fake pins the "other" identity as its client while A still presents its own, so here the
    // server is the side that refuses.
    auto peer = std::make_unique<FakePeer>(dir / "b/node.crt", dir / "b/node.key", certOf("other"),
                                           std::vector<Canned>{{reply(200, kStateBody)}});
    cfg.peerAddress = "127.0.0.1:" + std::to_string(peer->port());
    auto got = ha::peerState(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("remote error: tls: "), std::string::npos) << got.error().text();
  }
}

TEST_F(PeerClientTest, ClientBuildFailuresComeBeforeAnyConnection) {
  // A working peer that would answer, so that the count of zero at the end proves the client never
  // got as far as connecting.
  auto peer = peerB({{reply(200, kStateBody)}});
  const std::string address = cfg.peerAddress;
  struct Case {
    std::string name;
    std::function<void(ha::Config&)> change;
    // Compared as the complete error text, not as a beginning.
    std::string prefix;
  } cases[] = {
      {"key of another node", [&](ha::Config& c) { c.keyFile = dir / "b/node.key"; },
       "cannot load node certificate: tls: private key does not match public key"},
      {"missing node certificate", [&](ha::Config& c) { c.certFile = dir / "none.crt"; },
       "cannot load node certificate: open " + dir / "none.crt" + ": no such file or directory"},
      {"missing peer certificate", [&](ha::Config& c) { c.peerCertFile = dir / "none.crt"; },
       "open " + dir / "none.crt" + ": no such file or directory"},
      {"no peer address", [&](ha::Config& c) { c.peerAddress = ""; }, "GET https:///v1/state: no host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed on a copy, so one row's broken setting does not carry over into the next.
    ha::Config changed = cfg;
    c.change(changed);
    auto got = ha::peerState(changed, ha::kNoDeadline);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.prefix);
    // The diagnostics query has to fail on the same settings; its text is not compared.
    auto diag = ha::peerDiagnostics(changed, ha::kNoDeadline);
    ASSERT_FALSE(diag);
  }
  // Covers the rows together, with both queries of each.
  EXPECT_EQ(peer->accepted(), 0);
}

TEST_F(PeerClientTest, SilentPeerIsCutOff) {
  // Two silent entries because the test connects twice, once for each of the limits it checks.
  auto peer = peerB({{"", true}, {"", true}});
  auto started = std::chrono::steady_clock::now();
  auto got = ha::peerState(cfg, ha::deadlineAfter(1s));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("deadline exceeded"), std::string::npos) << got.error().text();
  // Five seconds leave room for a slow machine and still lie well below the 14 seconds expected of
  // the other limit, so that one cannot have ended this wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Without a shorter caller deadline the response-header limit ends the wait.
  started = std::chrono::steady_clock::now();
  got = ha::peerState(cfg, ha::kNoDeadline);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("awaiting response headers"), std::string::npos) << got.error().text();
  // The bounds leave some slack around the limit on both sides. The test really waits it out, so
  // it takes at least 14 seconds.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
}

// Both calls get the same instant, so the difference between the results cannot come from the
// time.
TEST(RandomNonce, IsFreshLowercaseHex) {
  auto a = ha::randomNonce(kAt);
  auto b = ha::randomNonce(kAt);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

// The guards and modes of a push, against a peer that records what it was
// asked: which of them stop before the apply request, and which before the
// peer is even asked for its state.
TEST_F(PeerClientTest, PushGuardsAndModes) {
  const std::string full = R"({"config":{"samba":{"a":1},"squidauth":null},"state":{}})";
  // An empty object and null both count as no configuration: this text has {} and null, the peer's
  // empty state below has null and {}, and the row that pushes one over the other passes the
  // guard.
  const std::string empty = R"({"config":{"samba":{},"squidauth":null},"state":{}})";
  const std::string applied =
      R"({"schema_version":1,"product":"talvo-ha","node_id":"node-b","status":"applied","digest":"sha256:d"})";
  auto stateWith = [](const std::string& config, const std::string& digest) {
    return R"({"schema_version":1,"product":"talvo-ha","node_id":"node-b","status":"ok","digest":")" + digest +
           R"(","config":)" + config + "}";
  };
  // Written by hand to equal what the helper text "full" decodes to, null becoming nullopt. Its
  // digest goes into the "same" state, so if the two drift apart the row that expects no change
  // would send an apply.
  ha::SharedConfig fullConfig{ha::json::Object{{"a", 1.0}}, std::nullopt};
  const std::string fullDigest = *ha::digest(fullConfig);
  const std::string peerFull = stateWith(R"({"samba":{"b":2},"squidauth":null})", kDigest);
  const std::string peerEmpty = stateWith(R"({"samba":null,"squidauth":{}})", kDigest);
  const std::string peerSame = stateWith(R"({"samba":{"a":1},"squidauth":null})", fullDigest);

  // Force lifts the refusal of a secondary and the guard against sending an empty configuration
  // over a full one, but not the error for an unknown role. A dry run ends after the state query
  // with a diff, and where the guard objects it returns both error and diff. Equal digests stop a
  // push only with ifChanged.
  struct Case {
    const char* name;
    std::string role;
    ha::PushOptions options;
    std::string local;      // the helper's state output
    std::string peerState;  // the peer's state answer
    std::string error;      // empty: success
    int connections;        // 0: the peer was not asked at all; 1: state only; 2: state and apply
    bool unchanged;
    bool diff;
  } cases[] = {
      {"plain push", "any", {}, full, peerFull, "", 2, false, false},
      {"primary pushes", "primary", {}, full, peerFull, "", 2, false, false},
      {"secondary refuses first", "secondary", {}, full, peerFull, std::string(ha::kSecondaryRefused), 0, false, false},
      {"secondary forced", "secondary", {.force = true}, full, peerFull, "", 2, false, false},
      {"unknown role", "master", {.force = true}, full, peerFull,
       "unknown sync_role \"master\" (expected any, primary or secondary)", 0, false, false},
      {"empty over full", "any", {}, empty, peerFull, std::string(ha::kEmptyOverFull), 1, false, false},
      {"empty over full forced", "any", {.force = true}, empty, peerFull, "", 2, false, false},
      {"empty over empty", "any", {}, empty, peerEmpty, "", 2, false, false},
      {"dry run", "any", {.dryRun = true}, full, peerFull, "", 1, false, true},
      {"dry run reports the guard", "any", {.dryRun = true}, empty, peerFull, std::string(ha::kEmptyOverFull), 1, false,
       true},
      {"if changed, unchanged", "any", {.ifChanged = true}, full, peerSame, "", 1, true, false},
      {"if changed, changed", "any", {.ifChanged = true}, full, peerFull, "", 2, false, false},
      {"same digest without if-changed is still sent", "any", {}, full, peerSame, "", 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON goes into a single-quoted PHP string, so the texts above must contain no single
    // quote.
    testsupport::writeFile(cfg.phpHelper, "<?php echo '" + c.local + "';");
    cfg.syncRole = c.role;
    // Both replies are on offer in every row; how many connections arrive shows where the push
    // stopped.
    auto peer = peerB({{reply(200, c.peerState)}, {reply(200, applied)}});
    auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock, c.options);
    EXPECT_EQ(got.error ? got.error->text() : "", c.error);
    EXPECT_EQ(peer->accepted(), c.connections);
    // A value exists exactly when an apply was sent and answered; a dry run or an unchanged push
    // succeeds without one.
    EXPECT_EQ(got.value.has_value(), c.connections == 2);
    EXPECT_EQ(got.unchanged, c.unchanged);
    EXPECT_EQ(got.diff.has_value(), c.diff);
  }
}

TEST_F(PeerClientTest, PushWithoutAnEnrolledPeerAsksNobody) {
  // Push reports an empty address as a missing enrolment, whereas the plain state query fails on
  // the URL without a host. No fake is started, since nothing should connect.
  cfg.peerAddress = "";
  auto got = ha::push(cfg, ha::deadlineAfter(60s), kClock);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "peer is not enrolled");
}

}  // namespace
