// Rotation of the node identity as one: a failure at any step leaves the old
// files byte for byte, and a process killed after any step leaves, once the
// next load has recovered, a matched pair (old or new), never one of each.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ha/cert/certificate.h"
#include "ha/cert/identity.h"
#include "ha/cert/rotation.h"
#include "ha/json.h"
#include "ha/ossl.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFiles = {"node.crt", "node.key", "identity.json"};

std::vector<std::string> contents(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : kFiles) out.push_back(testsupport::readFile(dir + "/" + f));
  return out;
}

bool matched(const std::string& dir) {
  const std::string keyPem = testsupport::readFile(dir + "/node.key");
  ha::ossl::BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  ha::ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  auto cert = ha::readCertificate(dir + "/node.crt");
  auto described = ha::json::parse(testsupport::readFile(dir + "/identity.json"));
  return key && cert && X509_check_private_key(cert->x509.get(), key.get()) == 1 && described &&
         described->find("certificate")->asString() == testsupport::readFile(dir + "/node.crt");
}

// The step names of one whole rotation, in order.
std::vector<std::string> allSteps(const std::string& dir) {
  std::vector<std::string> steps;
  auto r = ha::initIdentity(dir, "10.0.0.1", "node-a", 0s, std::chrono::system_clock::now(), [&](std::string_view s) {
    steps.emplace_back(s);
    return ha::Status{};
  });
  EXPECT_TRUE(r) << r.error().text();
  return steps;
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ha::initIdentity(dir.path(), "10.0.0.1", "node-a", 0s, std::chrono::system_clock::now()));
    steps = allSteps(dir.path());
    ASSERT_EQ(steps, (std::vector<std::string>{"stage node.crt", "stage node.key", "stage identity.json", "journal",
                                               "install node.crt", "install node.key", "install identity.json",
                                               "commit"}));
  }
  bool leftovers() const {
    for (const auto& f : kFiles) {
      if (testsupport::exists(dir / (f + ".tmp"))) return true;
    }
    return testsupport::exists(dir / std::string(ha::kRotationJournalName));
  }
  testsupport::TempDir dir;
  std::vector<std::string> steps;
};

TEST_F(RotationTest, AFailureAtAnyStepLeavesTheOldFiles) {
  for (const auto& failing : steps) {
    if (failing == "commit") continue;  // after the commit there is nothing left to fail
    SCOPED_TRACE(failing);
    const auto before = contents(dir.path());
    auto r = ha::initIdentity(dir.path(), "10.0.0.1", "node-a", 0s, std::chrono::system_clock::now(),
                              [&](std::string_view s) -> ha::Status {
                                if (s == failing) return ha::fail("injected failure");
                                return {};
                              });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "injected failure");
    EXPECT_EQ(contents(dir.path()), before);
    EXPECT_FALSE(leftovers());
  }
}

TEST_F(RotationTest, AKillAfterAnyStepLeavesAMatchedPairOnceRecovered) {
  for (const auto& stop : steps) {
    SCOPED_TRACE(stop);
    const auto before = contents(dir.path());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)ha::initIdentity(dir.path(), "10.0.0.1", "node-a", 0s, std::chrono::system_clock::now(),
                             [&](std::string_view s) {
                               if (s == stop) ::kill(::getpid(), SIGKILL);
                               return ha::Status{};
                             });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // What cert-show prints comes first: the identity the next load keeps.
    auto shown = ha::describeNodeCertificate(dir / "node.crt");
    ASSERT_TRUE(shown) << shown.error().text();
    auto recovered = ha::recoverRotation(dir.path());
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_TRUE(matched(dir.path()));
    EXPECT_FALSE(testsupport::exists(dir / std::string(ha::kRotationJournalName)));
    // Undone unless it had committed.
    EXPECT_EQ(contents(dir.path()) == before, stop != "commit");
    EXPECT_EQ(shown->fingerprint, *ha::fingerprint(dir / "node.crt"));
  }
}

TEST_F(RotationTest, RecoveryWithoutAJournalChangesNothing) {
  const auto before = contents(dir.path());
  testsupport::writeFile(dir / "node.crt.tmp", "staged by a rotation killed before its journal");
  ASSERT_TRUE(ha::recoverRotation(dir.path()));
  EXPECT_EQ(contents(dir.path()), before);
  ASSERT_TRUE(ha::recoverRotation(dir / "absent"));
}

// A user other than the owner may not open the rotation lock (0600), but can
// still read the certificate when the directory lets it, as before the lock.
TEST_F(RotationTest, AnotherUserReadsTheCertificateWithoutTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_TRUE(testsupport::exists(dir / std::string(ha::kRotationLockName)));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string expected = *ha::fingerprint(dir / "node.crt");
  testsupport::AsNobody reader([&]() -> std::string {
    auto described = ha::describeNodeCertificate(dir / "node.crt");
    if (!described) return described.error().text();
    return described->fingerprint == expected ? "" : "another fingerprint: " + described->fingerprint;
  });
  EXPECT_EQ(reader.result(), "");

  testsupport::writeFile(dir / std::string(ha::kRotationJournalName), "{}", 0644);
  testsupport::AsNobody unsettled([&]() -> std::string {
    auto described = ha::describeNodeCertificate(dir / "node.crt");
    return described ? "read during a rotation" : described.error().text();
  });
  EXPECT_EQ(unsettled.result(), "the identity in " + dir.path() +
                                    " is being rotated, or its rotation was interrupted: read it as the owner of "
                                    "the directory to settle it");
}

// Several first identities at once: one is created, the others are refused
// before they write anything, and the one returned is the one on disk.
TEST(CreateIdentity, OfSeveralAtOnceExactlyOneCreates) {
  constexpr int kRounds = 5;
  constexpr int kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    testsupport::TempDir tmp;
    const std::string dir = tmp / "ids";
    std::vector<ha::Result<ha::IdentityInfo>> results(kAtOnce, ha::fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i)
      threads.emplace_back([&, i] {
        results[i] = ha::createIdentity(dir, "10.0.0.1", "", 0s, std::chrono::system_clock::now());
      });
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : results) {
      if (r) {
        ++created;
        EXPECT_EQ(r->fingerprint, *ha::fingerprint(dir + "/node.crt"));
      } else {
        EXPECT_NE(r.error().fact<ha::IdentityExists>(), nullptr) << r.error().text();
        EXPECT_EQ(r.error().text(), "an identity exists already in " + dir);
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(matched(dir));
  }
}

}  // namespace
