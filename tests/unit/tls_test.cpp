#include "ha/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rotator.h"
#include "tls_fixture.h"

namespace {

using tlsfixture::Node;

struct Handshake {
  bool ok = false;
  ha::Error serverWhy{""};  // handshakeFailure as each side reports it
  ha::Error clientWhy{""};
};

// The fingerprints a refusal carries for the front end's hint, "" when none.
std::pair<std::string, std::string> mismatchOf(const ha::Error& e) {
  const auto* m = e.fact<ha::tls::PinMismatch>();
  return m ? std::pair{m->presented, m->enrolled} : std::pair<std::string, std::string>{};
}

std::string fingerprintOf(const std::string& certFile) { return *ha::fingerprint(certFile); }

// Both ends in memory over a BIO pair: the real library code paths of a
// handshake, no sockets.
Handshake handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, std::string_view serverName = "127.0.0.1") {
  SSL* s = SSL_new(serverCtx);
  SSL* c = SSL_new(clientCtx);
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  EXPECT_TRUE(ha::tls::prepareClientConnection(c, serverName));
  Handshake h;
  bool sDone = false, cDone = false, failed = false;
  for (int i = 0; i < 50 && !failed && !(sDone && cDone); ++i) {
    for (auto [ssl, done] : {std::pair{c, &cDone}, std::pair{s, &sDone}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // In TLS 1.3 the client finishes first; the server's verdict on the client
  // certificate arrives with the first read.
  if (!failed && sDone && cDone) {
    char byte;
    SSL_write(s, "x", 1);
    failed = SSL_read(c, &byte, 1) != 1;
  }
  ERR_clear_error();
  h.ok = !failed && sDone && cDone;
  h.serverWhy = ha::tls::handshakeFailure(s, "transport");
  h.clientWhy = ha::tls::handshakeFailure(c, "transport");
  SSL_free(s);
  SSL_free(c);
  return h;
}

class PinTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  Node a = tlsfixture::makeNode(tmp / "a", "node-a");  // the daemon
  Node b = tlsfixture::makeNode(tmp / "b", "node-b");  // its enrolled peer
  Node other = tlsfixture::makeNode(tmp / "c", "node-c");

  static ha::Certificate cert(const std::string& path) {
    auto c = ha::readCertificate(path);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  ha::tls::Context server(const std::string& certFile, const std::string& keyFile) {
    auto ctx = ha::tls::serverContext(certFile, keyFile, cert(b.cert));
    EXPECT_TRUE(ctx) << ctx.error().text();
    return std::move(*ctx);
  }
  ha::tls::Context client(const std::string& certFile, const std::string& keyFile) {
    auto ctx = ha::tls::clientContext(certFile, keyFile, cert(a.cert));
    EXPECT_TRUE(ctx) << ctx.error().text();
    return std::move(*ctx);
  }
};

TEST_F(PinTest, DaemonComparesOnlyTheFirstClientCertificate) {
  const std::string reissued = tlsfixture::reissue(b, tmp / "b-reissued.crt");
  const std::string chain = tlsfixture::withExtra(b, other, tmp / "b-chain.crt");
  const Node child = tlsfixture::issueChild(b, tmp / "b-child");
  // Whatever else would refuse them, certificates other than the enrolled one
  // are refused as such, naming both fingerprints.
  const std::string refused(ha::tls::kPinRefused);
  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
    std::string serverWhy;
  } cases[] = {
      {"enrolled", b.cert, b.key, true, "transport"},
      {"enrolled followed by another", chain, b.key, true, "transport"},
      {"same key and subject, re-issued", reissued, b.key, false, refused},
      {"issued by the enrolled key", child.cert, child.key, false, refused},
      {"another node", other.cert, other.key, false, refused},
  };
  auto srv = server(a.cert, a.key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client context pins a; only the server's verdict is under test.
    auto cli = client(c.cert, c.key);
    auto h = handshake(srv.get(), cli.get());
    EXPECT_EQ(h.ok, c.accepted);
    EXPECT_EQ(h.serverWhy.text(), c.serverWhy);
    if (c.accepted) {
      EXPECT_EQ(mismatchOf(h.serverWhy), (std::pair<std::string, std::string>{}));
    } else {
      EXPECT_EQ(mismatchOf(h.serverWhy), (std::pair{fingerprintOf(c.cert), fingerprintOf(b.cert)}));
    }
  }
}

TEST_F(PinTest, DaemonRequiresAClientCertificate) {
  auto srv = server(a.cert, a.key);
  ha::tls::Context bare(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(bare.get(), SSL_VERIFY_NONE, nullptr);
  EXPECT_FALSE(handshake(srv.get(), bare.get()).ok);
}

TEST_F(PinTest, ClientAcceptsExactlyTheEnrolledServerCertificate) {
  const std::string reissued = tlsfixture::reissue(a, tmp / "a-reissued.crt");
  const std::string chain = tlsfixture::withExtra(a, other, tmp / "a-chain.crt");
  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
    std::string clientWhy;
    std::string leaf;  // the presented certificate whose fingerprint the refusal names
  } cases[] = {
      {"enrolled", a.cert, a.key, true, "transport", ""},
      {"enrolled followed by another", chain, a.key, false, std::string(ha::tls::kPinRefused), a.cert},
      {"same key and subject, re-issued", reissued, a.key, false, std::string(ha::tls::kPinRefused), reissued},
      {"another node", other.cert, other.key, false, std::string(ha::tls::kPinRefused), other.cert},
  };
  auto cli = client(b.cert, b.key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = server(c.cert, c.key);
    auto h = handshake(srv.get(), cli.get());
    EXPECT_EQ(h.ok, c.accepted);
    EXPECT_EQ(h.clientWhy.text(), c.clientWhy);
    if (!c.accepted) {
      EXPECT_EQ(mismatchOf(h.clientWhy), (std::pair{fingerprintOf(c.leaf), fingerprintOf(a.cert)}));
    }
  }
}

TEST_F(PinTest, ClientChecksTheServerName) {
  auto srv = server(a.cert, a.key);
  auto cli = client(b.cert, b.key);
  EXPECT_TRUE(handshake(srv.get(), cli.get(), "node-a").ok);  // the DNS name
  auto h = handshake(srv.get(), cli.get(), "10.9.9.9");
  EXPECT_FALSE(h.ok);
  // The enrolled certificate reached under a name it does not hold keeps the
  // verification's own words.
  EXPECT_EQ(h.clientWhy.text(), "certificate verify failed: IP address mismatch");
  EXPECT_EQ(h.clientWhy.fact<ha::tls::PinMismatch>(), nullptr);
}

TEST_F(PinTest, KeyPairErrors) {
  EXPECT_TRUE(ha::tls::loadKeyPair(a.cert, a.key));
  struct Case {
    std::string cert, key, text;
  } cases[] = {
      {a.cert, b.key, "tls: private key does not match public key"},
      {tmp / "missing.crt", a.key, "open " + tmp / "missing.crt" + ": no such file or directory"},
      {a.key, a.key, "tls: failed to find any PEM data in certificate input"},
      {a.cert, a.cert, "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto ok = ha::tls::loadKeyPair(c.cert, c.key);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), c.text);
    auto ctx = ha::tls::serverContext(c.cert, c.key, cert(b.cert));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().text(), c.text);
  }
}

// cert-init writes the key as SEC 1, which is read as that form alone; a key
// in any other form, or a SEC 1 block that does not read, goes the general
// way, with its answers.
TEST_F(PinTest, KeyFormsOtherThanCertInitsTakeTheGeneralReader) {
  std::FILE* f = std::fopen(a.key.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  const std::string pkcs8 = tmp / "a-pkcs8.key";
  f = std::fopen(pkcs8.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
  EVP_PKEY_free(key);
  const std::string damaged = tmp / "damaged.key";
  testsupport::writeFile(damaged, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");

  EXPECT_TRUE(ha::tls::loadKeyPair(a.cert, pkcs8));
  auto refused = ha::tls::loadKeyPair(a.cert, damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tls: failed to find any PEM data in key input");
}

// A rotation killed between installing the new certificate and the new key
// leaves one of each on disk; loading the pair undoes it first, so the
// daemon and the client start with the old, matched pair.
TEST(KeyPairLoad, UndoesAnInterruptedRotationFirst) {
  testsupport::TempDir tmp;
  const Node node = tlsfixture::makeNode(tmp / "a", "node-a");
  const std::string oldCert = testsupport::readFile(node.cert);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)ha::initIdentity(node.dir, "127.0.0.1", "node-a", std::chrono::nanoseconds(0),
                           std::chrono::system_clock::now(), [](std::string_view step) {
                             if (step == "install node.crt") ::kill(::getpid(), SIGKILL);
                             return ha::Status{};
                           });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(testsupport::readFile(node.cert), oldCert) << "the kill came after the new certificate was in place";

  auto ok = ha::tls::loadKeyPair(node.cert, node.key);
  EXPECT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(testsupport::readFile(node.cert), oldCert);
}

// The daemon's start and every client load the pair while rotations run:
// each load is one identity, never the new certificate beside the old key.
TEST(KeyPairLoad, NeverPairsTwoRotationsFiles) {
  testsupport::TempDir tmp;
  const Node node = tlsfixture::makeNode(tmp / "a", "node-a");
  rotator::Rotator rotations(node.dir);
  EXPECT_EQ(rotator::readWhileRotating(rotations, [&] {
              auto pair = ha::tls::loadKeyPair(node.cert, node.key);
              return pair ? std::string() : pair.error().text();
            }),
            "");
  EXPECT_EQ(rotations.failure(), "");
}

}  // namespace
