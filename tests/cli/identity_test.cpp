/*
 * Tests how a node's certificate and key are made, rotated and shown, mostly by running the binary
 * and reading its JSON answer. The openssl tool serves as a second opinion on the files, so that
 * the program is not checked only against itself. Tests of refusals and failures take a snapshot
 * of the configuration and identity files before the run and compare it afterwards, since such a
 * run must change none of them. Tests that rotate start from seededConfig, which sends the audit
 * line into the test's own directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "ha/json.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

// An absolute path: the tests that inspect certificates need the tool in this place, whatever PATH
// says.
const std::string kOpenssl = "/usr/bin/openssl";

struct Run {
  testsupport::ProcResult proc;
  ha::json::Value doc;
};

// cwd matters only to tests with relative paths. When standard output is not JSON, doc keeps its
// default value and text() finds nothing in it.
Run talvo(const std::vector<std::string>& args, const std::string& config, const std::string& cwd = "") {
  testsupport::ProcOptions opts;
  opts.cwd = cwd;
  Run r{testsupport::runTalvo(args, config, opts), {}};
  if (auto v = ha::json::parse(r.proc.out)) r.doc = std::move(*v);
  return r;
}

// Follows the names down through nested objects; once a step is missing, the pointer stays null to
// the end. "<absent>" tells a missing member from an empty string, but two missing members compare
// equal, so comparing two documents needs another check that the member exists.
std::string text(const ha::json::Value& doc, std::initializer_list<const char*> path) {
  const ha::json::Value* v = &doc;
  for (const char* p : path) {
    v = v ? v->find(p) : nullptr;
  }
  return v && v->isString() ? std::string(v->asString()) : "<absent>";
}

std::string opensslFingerprint(const std::string& crt) {
  auto r = testsupport::runProcess({kOpenssl, "x509", "-in", crt, "-noout", "-fingerprint", "-sha256"});
  // The output has the form name=AB:0F:..., of which the part after the equals sign is kept.
  // Without an equals sign npos + 1 wraps to 0 and the whole output is filtered, so an openssl
  // that printed nothing gives a bare "sha256:".
  std::string hex = r.out.substr(r.out.find('=') + 1);
  std::string out = "sha256:";
  for (char c : hex) {
    // Drops the colons and the newline and lowers the case, so AB:0F becomes ab0f, the program's
    // own form. The casts are needed because these functions are undefined for negative values.
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Snapshot {
  std::vector<std::string> contents;
  bool operator==(const Snapshot&) const = default;
};
// A missing file is recorded as such, so a file that appears or vanishes counts as a change. Only
// contents are compared, not modes, and both snapshots must list the paths in the same order.
Snapshot snapshot(const std::vector<std::string>& paths) {
  Snapshot s;
  for (const auto& p : paths) s.contents.push_back(testsupport::exists(p) ? testsupport::readFile(p) : "<missing>");
  return s;
}

const std::string kRefusal = "identity already exists; rerun with --force to rotate it";

// A configuration that keeps the audit log in `tmp`: rotations write to it.
std::string seededConfig(const TempDir& tmp) {
  // No certificate or key is named, so a first cert-init still counts as a first run and needs no
  // --force.
  testsupport::writeFile(tmp / "ha.json", R"({"audit_file": ")" + (tmp / "audit.log") + R"("})", 0600);
  return tmp / "ha.json";
}

}  // namespace

TEST(CertInit, FirstRunCreatesIdentityThatVerifiesAsItsOwnAnchor) {
  TempDir tmp;
  // The etc directory does not exist yet; cert-init has to create it along with the configuration.
  const std::string config = tmp / "etc/ha.json";
  const std::string ids = tmp / "ids";
  auto r = talvo({"cert-init", "--dir", ids}, config);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  // No address or hostname was given, which earns a warning in both outputs but does not make the
  // first run fail.
  EXPECT_EQ(r.proc.err, "talvo-ha: warning: " + text(r.doc, {"warning"}) + "\n");
  EXPECT_EQ(r.doc.find("ok")->asBool(), true);
  // Names that were not given appear as empty strings, the port takes its default and the subject
  // falls back to a fixed name.
  EXPECT_EQ(text(r.doc, {"config", "listen_address"}), "");
  EXPECT_EQ(r.doc.find("config")->find("listen_port")->asNumber(), 7443);
  EXPECT_EQ(text(r.doc, {"identity", "address"}), "");
  EXPECT_EQ(text(r.doc, {"identity", "hostname"}), "");
  EXPECT_EQ(text(r.doc, {"identity", "subject"}), "talvo-node");

  const std::string crt = ids + "/node.crt";
  // The key and the configuration are for the owner alone. The certificate and identity.json hold
  // nothing secret and have read permission for everyone, though the directory's 0750 still keeps
  // other users out.
  EXPECT_EQ(testsupport::fileMode(ids), 0750u);
  EXPECT_EQ(testsupport::fileMode(crt), 0644u);
  EXPECT_EQ(testsupport::fileMode(ids + "/node.key"), 0600u);
  EXPECT_EQ(testsupport::fileMode(ids + "/identity.json"), 0644u);
  EXPECT_EQ(testsupport::fileMode(config), 0600u);
  // identity.json holds the same object that was printed, so the two cannot tell different stories
  // about the node.
  EXPECT_EQ(*ha::json::parse(testsupport::readFile(ids + "/identity.json")), *r.doc.find("identity"));
  EXPECT_EQ(text(r.doc, {"identity", "certificate"}), testsupport::readFile(crt));
  const std::string saved = testsupport::readFile(config);
  EXPECT_EQ(text(*ha::json::parse(saved), {"cert_file"}), crt);
  EXPECT_EQ(text(*ha::json::parse(saved), {"key_file"}), ids + "/node.key");
  for (const auto& out : {r.proc.out, saved, testsupport::readFile(ids + "/identity.json")}) {
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
  }

  // The certificate is given as its own CA file, so it must verify with no other issuer, and it
  // must be acceptable for both the server and the client side of TLS.
  for (const char* purpose : {"sslserver", "sslclient"}) {
    auto v = testsupport::runProcess({kOpenssl, "verify", "-CAfile", crt, "-purpose", purpose, crt});
    EXPECT_EQ(v.status, 0) << purpose << ": " << v.out << v.err;
  }
  auto dump = testsupport::runProcess({kOpenssl, "x509", "-in", crt, "-noout", "-text"});
  EXPECT_EQ(dump.out.find("Authority Key Identifier"), std::string::npos) << dump.out;
  // With no names to hold, the extension must be left out altogether. The spaces around the equals
  // signs in the subject below are openssl's formatting, not part of the certificate.
  EXPECT_EQ(dump.out.find("Subject Alternative Name"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("Subject: O = talvo, CN = talvo-node"), std::string::npos) << dump.out;
  auto key = testsupport::runProcess({kOpenssl, "ec", "-in", ids + "/node.key", "-noout", "-text"});
  // prime256v1 is OpenSSL's name for the curve P-256.
  EXPECT_NE(key.out.find("ASN1 OID: prime256v1"), std::string::npos) << key.out << key.err;
  EXPECT_NE(key.out.find("pub:"), std::string::npos);

  const std::string fingerprint = text(r.doc, {"identity", "fingerprint"});
  EXPECT_EQ(opensslFingerprint(crt), fingerprint);
  auto show = talvo({"cert-show"}, config);
  ASSERT_EQ(show.proc.status, 0) << show.proc.out;
  EXPECT_EQ(text(show.doc, {"identity", "fingerprint"}), fingerprint);
  EXPECT_EQ(text(show.doc, {"identity", "not_before"}), text(r.doc, {"identity", "not_before"}));
  EXPECT_EQ(text(show.doc, {"identity", "not_after"}), text(r.doc, {"identity", "not_after"}));
  // A certificate without names shows null here, not an empty array, which a reader of this output
  // has to allow for.
  EXPECT_TRUE(show.doc.find("identity")->find("addresses")->isNull());
  EXPECT_TRUE(show.doc.find("identity")->find("dns_names")->isNull());
}

TEST(CertInit, ExistingKeyIsRefusedWithoutForce) {
  TempDir tmp;
  const std::string config = tmp / "ha.json";
  ASSERT_EQ(talvo({"cert-init", "--dir", tmp / "ids"}, config).proc.status, 0);
  const std::vector<std::string> files = {config, tmp / "ids/node.crt", tmp / "ids/node.key", tmp / "ids/identity.json"};
  const Snapshot before = snapshot(files);
  auto r = talvo({"cert-init", "--dir", tmp / "ids", "--address", "10.9.9.9"}, config);
  EXPECT_EQ(r.proc.status, 4);
  EXPECT_EQ(r.proc.out, "{\n  \"error\": \"" + kRefusal + "\",\n  \"ok\": false\n}\n");
  EXPECT_EQ(snapshot(files), before);
  // A flag written with a value is no flag: refused before anything is looked at.
  r = talvo({"cert-init", "--dir", tmp / "ids", "--force=yes"}, config);
  // Status 2 for a wrong command line, against 4 above for a correct one that is refused.
  EXPECT_EQ(r.proc.status, 2);
  EXPECT_EQ(text(r.doc, {"error"}), "option --force takes no value");
  EXPECT_EQ(snapshot(files), before);

  // Only the key counts as an identity.
  TempDir other;
  testsupport::writeFile(other / "node.crt", "left over");
  EXPECT_EQ(talvo({"cert-init", "--dir", other.path()}, other / "ha.json").proc.status, 0);
}

// First runs at once on a node without an identity, as a provisioning
// script run twice would start them: one creates it, the others are refused
// as a second run is, and what the one prints is the node's identity.
TEST(CertInit, OfFirstRunsAtOnceOneCreatesAndTheOthersAreRefused) {
  // Four rounds of four processes make 16 runs. Each round needs a new directory, because the race
  // exists only until an identity has been made, and several rounds give the runs more chances to
  // overlap.
  constexpr int kRounds = 4;
  constexpr int kAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    const std::string config = tmp / "ha.json";
    std::vector<std::unique_ptr<testsupport::Background>> runs;
    testsupport::ProcOptions opts;
    // Background starts the binary directly, so the configuration path has to be put into the
    // environment here.
    opts.env = {{"TALVO_HA_CONFIG", config}};
    // All runs are started before the first is waited for; waiting in this loop would run them one
    // after another and test nothing.
    for (int i = 0; i < kAtOnce; ++i)
      runs.push_back(std::make_unique<testsupport::Background>(
          std::vector<std::string>{testsupport::kTalvoBin, "cert-init", "--dir", tmp / "ids", "--address", "10.0.0.1"},
          opts));
    int created = 0;
    for (auto& run : runs) {
      // Runs are waited for in the order they started, not the order they finish, so the one that
      // succeeds may come at any position and is counted by its status.
      const int status = run->wait(std::chrono::seconds(60));
      if (status == 0) {
        ++created;
        auto doc = ha::json::parse(run->out());
        ASSERT_TRUE(doc) << run->out();
        // Other runs may still be going when this is read. They must not touch the certificate, so
        // what the successful run printed has to match the file already.
        EXPECT_EQ(text(*doc, {"identity", "fingerprint"}), opensslFingerprint(tmp / "ids/node.crt"));
      } else {
        EXPECT_EQ(status, 4) << run->out() << run->err();
        EXPECT_EQ(run->out(), "{\n  \"error\": \"" + kRefusal + "\",\n  \"ok\": false\n}\n");
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(talvo({"cert-show"}, config).proc.status, 0) << "the configuration names the pair that was made";
  }
}

TEST(CertInit, ForceRotatesAndKeepsThePeerSettings) {
  TempDir tmp;
  const std::string config = seededConfig(tmp);
  auto first = talvo({"cert-init", "--dir", tmp / "ids", "--address", "10.0.0.1"}, config);
  ASSERT_EQ(first.proc.status, 0);
  // Sets values that cert-init does not own, to see that the rotation writes them back unchanged.
  ASSERT_EQ(talvo({"config-set", "--peer-address", "10.0.0.2:7443", "--listen-port", "9000"}, config).proc.status, 0);

  // "--address=" passes an empty value, which is not the same as leaving the option out. The
  // hostname gives the new certificate a name.
  auto r = talvo({"cert-init", "--force", "--dir", tmp / "ids", "--address=", "--hostname", "node-a"}, config);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_NE(text(r.doc, {"identity", "fingerprint"}), text(first.doc, {"identity", "fingerprint"}));
  EXPECT_EQ(text(r.doc, {"config", "peer_address"}), "10.0.0.2:7443");
  EXPECT_EQ(text(r.doc, {"config", "listen_address"}), "10.0.0.1") << "an empty --address keeps the old one";
  EXPECT_EQ(r.doc.find("config")->find("listen_port")->asNumber(), 9000);
  EXPECT_EQ(opensslFingerprint(tmp / "ids/node.crt"), text(r.doc, {"identity", "fingerprint"}));
}

TEST(CertInit, FailedRotationLeavesTheOldIdentityUsable) {
  // A directory where one of the temporary files must go makes that write
  // fail; whichever it is, all three files stay as they were.
  for (const char* blocked : {"node.crt.tmp", "node.key.tmp", "identity.json.tmp"}) {
    SCOPED_TRACE(blocked);
    TempDir tmp;
    const std::string config = seededConfig(tmp);
    ASSERT_EQ(talvo({"cert-init", "--dir", tmp / "ids", "--address", "10.0.0.1"}, config).proc.status, 0);
    const std::vector<std::string> files = {config, tmp / "ids/node.crt", tmp / "ids/node.key", tmp / "ids/identity.json"};
    const Snapshot before = snapshot(files);
    // A directory cannot be opened for writing even by root, whereas root would ignore permission
    // bits, so the write fails whoever runs the tests.
    ASSERT_EQ(::mkdir((tmp / ("ids/" + std::string(blocked))).c_str(), 0755), 0);
    auto r = talvo({"cert-init", "--force", "--dir", tmp / "ids"}, config);
    EXPECT_EQ(r.proc.status, 3);
    EXPECT_EQ(r.doc.find("ok")->asBool(), false);
    EXPECT_NE(text(r.doc, {"error"}).find(blocked), std::string::npos) << r.proc.out;
    EXPECT_EQ(r.doc.find("identity"), nullptr);
    // The late failures matter most: when identity.json.tmp is the one blocked, node.crt and
    // node.key must not have been replaced already, or certificate, key and description would no
    // longer belong together.
    EXPECT_EQ(snapshot(files), before);
    EXPECT_EQ(talvo({"cert-show"}, config).proc.status, 0) << "the old pair still loads";
  }
}

TEST(CertInit, RotationKeepsTheNamesAndWarnsWhenThereAreNone) {
  TempDir tmp;
  const std::string config = seededConfig(tmp);
  auto first = talvo({"cert-init", "--dir", tmp / "ids", "--address", "10.0.0.1", "--hostname", "node-a"}, config);
  ASSERT_EQ(first.proc.status, 0) << first.proc.out;
  // One usable name is enough to avoid the warning, and here there are two.
  EXPECT_EQ(first.doc.find("warning"), nullptr);

  // The documented rotation: the new certificate names what the old one did.
  auto rotated = talvo({"cert-init", "--force", "--dir", tmp / "ids"}, config);
  ASSERT_EQ(rotated.proc.status, 0) << rotated.proc.out;
  EXPECT_EQ(text(rotated.doc, {"identity", "address"}), "10.0.0.1");
  EXPECT_EQ(text(rotated.doc, {"identity", "hostname"}), "node-a");
  EXPECT_EQ(rotated.doc.find("warning"), nullptr);
  auto show = talvo({"cert-show"}, config);
  // The kept names must be in the new certificate as cert-show reports it, not merely in the
  // answer of the rotation.
  EXPECT_EQ(show.doc.find("identity")->find("addresses")->asArray(), ha::json::Array{"10.0.0.1"});
  EXPECT_EQ(show.doc.find("identity")->find("dns_names")->asArray(), ha::json::Array{"node-a"});

  // Without identity.json the current certificate says which names it holds;
  // a name given replaces only its own.
  ::unlink((tmp / "ids/identity.json").c_str());
  auto renamed = talvo({"cert-init", "--force", "--dir", tmp / "ids", "--hostname", "node-a2"}, config);
  ASSERT_EQ(renamed.proc.status, 0) << renamed.proc.out;
  EXPECT_EQ(text(renamed.doc, {"identity", "address"}), "10.0.0.1");
  EXPECT_EQ(text(renamed.doc, {"identity", "hostname"}), "node-a2");

  // A certificate that names nothing the peer could enrol is made, with a warning.
  TempDir bare;
  // A host name with a port is not an IP address, so it gives the certificate no name. On a first
  // run that is a warning; on a rotation it is refused, as RotationThatWouldNameNothingIsRefused
  // shows.
  auto nothing = talvo({"cert-init", "--dir", bare / "ids", "--address", "node-a.example:7443"}, bare / "ha.json");
  ASSERT_EQ(nothing.proc.status, 0) << nothing.proc.out;
  EXPECT_EQ(nothing.doc.find("ok")->asBool(), true);
  EXPECT_TRUE(text(nothing.doc, {"warning"}).starts_with("certificate names no IP address and no DNS name"))
      << nothing.proc.out;
}

// Without --dir the identity is the one the configuration names, wherever it
// lives; a rotation leaves an audit line naming both fingerprints.
TEST(CertInit, RotationWithoutDirRotatesTheConfiguredIdentity) {
  TempDir tmp;
  const std::string config = seededConfig(tmp);
  auto first = talvo({"cert-init", "--dir", tmp / "ids", "--address", "10.0.0.1"}, config);
  ASSERT_EQ(first.proc.status, 0) << first.proc.out;
  const std::string defaultKey = "/var/db/talvo/ha/node.key";
  // The machine running the tests may or may not have a key at this path. The snapshot covers both
  // cases, and the comparison below shows that the configured identity was rotated and not this
  // one.
  const Snapshot defaults = snapshot({defaultKey});

  // The refusal shows that the key was looked for where the configuration says; it is the only
  // place this test made one.
  auto again = talvo({"cert-init"}, config);
  EXPECT_EQ(again.proc.status, 4) << again.proc.out;
  EXPECT_EQ(text(again.doc, {"error"}), kRefusal);

  auto rotated = talvo({"cert-init", "--force"}, config);
  ASSERT_EQ(rotated.proc.status, 0) << rotated.proc.out;
  EXPECT_EQ(rotated.doc.find("warning"), nullptr);
  EXPECT_EQ(text(rotated.doc, {"identity", "address"}), "10.0.0.1");
  const std::string fingerprint = text(rotated.doc, {"identity", "fingerprint"});
  EXPECT_NE(fingerprint, text(first.doc, {"identity", "fingerprint"}));
  EXPECT_EQ(opensslFingerprint(tmp / "ids/node.crt"), fingerprint);
  auto saved = ha::json::parse(testsupport::readFile(config));
  // The rotation replaces the files in place, so the configuration goes on naming the same two
  // paths.
  EXPECT_EQ(text(*saved, {"cert_file"}), tmp / "ids/node.crt");
  EXPECT_EQ(text(*saved, {"key_file"}), tmp / "ids/node.key");
  EXPECT_EQ(snapshot({defaultKey}), defaults);

  const std::string log = testsupport::readFile(tmp / "audit.log");
  // The time varies from run to run, so it is replaced before comparing. The pattern takes 20
  // characters: 10 for the date, the T, 8 for the time and the Z. Comparing the whole log also
  // shows that neither the first creation nor the refused run wrote a line.
  EXPECT_EQ(std::regex_replace(log, std::regex(R"("time":"[0-9TZ:-]{20}")"), R"("time":"T")"),
            R"({"detail":"dir=)" + (tmp / "ids") + " fingerprint=" + fingerprint + " previous=" +
                text(first.doc, {"identity", "fingerprint"}) + R"(","event":"rotate","time":"T"})" + "\n");
}

// A rotation never makes a certificate the peer could not enrol: refused, and
// nothing changes, unless a name is given.
TEST(CertInit, RotationThatWouldNameNothingIsRefused) {
  TempDir tmp;
  const std::string config = seededConfig(tmp);
  // The first run accepts a certificate without names, which leaves the rotation no names to carry
  // over.
  ASSERT_EQ(talvo({"cert-init", "--dir", tmp / "ids"}, config).proc.status, 0);
  const std::vector<std::string> files = {config, tmp / "ids/node.crt", tmp / "ids/node.key", tmp / "ids/identity.json"};
  const Snapshot before = snapshot(files);
  const std::string refusal =
      "refusing to rotate to a certificate that names no IP address and no DNS name: the peer could not enrol it; "
      "rerun with --address (this node's IP address) or --hostname";
  // The first case gives no name at all; the second gives one that is not an IP address and so
  // counts as none.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cert-init", "--force"},
                                               {"cert-init", "--force", "--address", "node-a.example"}}) {
    auto r = talvo(args, config);
    EXPECT_EQ(r.proc.status, 2);
    EXPECT_EQ(r.proc.out, "{\n  \"error\": \"" + refusal + "\",\n  \"ok\": false\n}\n");
    EXPECT_EQ(snapshot(files), before);
  }
  // The audit log records rotations that happened, so a refused one must not even create the file.
  EXPECT_FALSE(testsupport::exists(tmp / "audit.log"));

  // The way out that the refusal describes has to work from this same state.
  auto named = talvo({"cert-init", "--force", "--hostname", "node-a"}, config);
  ASSERT_EQ(named.proc.status, 0) << named.proc.out;
  EXPECT_EQ(text(named.doc, {"identity", "hostname"}), "node-a");
  EXPECT_EQ(named.doc.find("warning"), nullptr);
}

TEST(CertInit, UnreadableConfigurationIsNeverReplaced) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no --force");
    TempDir tmp;
    const std::string config = tmp / "ha.json";
    ASSERT_EQ(talvo({"cert-init", "--dir", tmp / "ids"}, config).proc.status, 0);
    // The closing brace is missing, so the file does not parse and the settings in it cannot be
    // known; writing a new one would lose them.
    testsupport::writeFile(config, "{\"listen_port\": \"7443\"", 0600);
    // fresh/node.key does not exist and is recorded as missing, so the snapshot would notice if it
    // were created.
    const std::vector<std::string> files = {config, tmp / "ids/node.crt", tmp / "ids/node.key",
                                            tmp / "ids/identity.json", tmp / "fresh/node.key"};
    const Snapshot before = snapshot(files);
    // One directory already holds an identity and the other does not, so both the rotation and the
    // first creation are tried, each with and without --force. The configuration has to be read
    // before either one writes.
    for (const std::string& dir : {tmp / "ids", tmp / "fresh"}) {
      std::vector<std::string> args = {"cert-init", "--dir", dir};
      if (force) args.push_back("--force");
      auto r = talvo(args, config);
      EXPECT_EQ(r.proc.status, 3);
      EXPECT_TRUE(text(r.doc, {"error"}).starts_with("malformed HA configuration: ")) << r.proc.out;
    }
    EXPECT_EQ(snapshot(files), before);
    EXPECT_FALSE(testsupport::exists(tmp / "fresh"));
  }
}

TEST(CertInit, RelativeDirectoryIsStoredRelative) {
  TempDir tmp;
  // The path is tidied as text before it is stored: the leading ./ goes, x/.. cancels out although
  // x does not exist, and the trailing slashes are dropped, which leaves ids. The IPv6 address is
  // given and stored without brackets.
  auto r = talvo({"cert-init", "--dir", "./x/../ids//", "--address", "fd00::1"}, tmp / "ha.json", tmp.path());
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  auto saved = ha::json::parse(testsupport::readFile(tmp / "ha.json"));
  EXPECT_EQ(text(*saved, {"cert_file"}), "ids/node.crt");
  EXPECT_EQ(text(*saved, {"key_file"}), "ids/node.key");
  EXPECT_EQ(text(*saved, {"listen_address"}), "fd00::1");
  EXPECT_TRUE(testsupport::exists(tmp / "ids/node.key"));
  // Runs in the same working directory, because the stored paths are relative and name the pair
  // only from there. The configuration lies in that directory as well.
  auto show = talvo({"cert-show"}, tmp / "ha.json", tmp.path());
  ASSERT_EQ(show.proc.status, 0) << show.proc.out;
  EXPECT_EQ(show.doc.find("identity")->find("addresses")->asArray(), ha::json::Array{"fd00::1"});
}

TEST(CertShow, FailuresNameTheirCause) {
  TempDir tmp;
  const std::string config = tmp / "ha.json";
  ASSERT_EQ(talvo({"cert-init", "--dir", tmp / "ids"}, config).proc.status, 0);
  auto missing = talvo({"cert-show"}, tmp / "absent.json");
  EXPECT_EQ(missing.proc.status, 3);
  EXPECT_EQ(text(missing.doc, {"error"}),
            "cannot read HA configuration: open " + (tmp / "absent.json") + ": no such file or directory");

  const std::string crt = tmp / "ids/node.crt";
  // Puts the private key behind the certificate. The error words it as a second certificate: the
  // file must hold one certificate and nothing after it.
  testsupport::writeFile(crt, testsupport::readFile(crt) + testsupport::readFile(tmp / "ids/node.key"));
  auto both = talvo({"cert-show", "extra", "words"}, config);
  EXPECT_EQ(both.proc.status, 3);
  EXPECT_EQ(text(both.doc, {"error"}), "more than one certificate in " + crt);
  EXPECT_EQ(both.doc.find("identity"), nullptr);

  ::unlink(crt.c_str());
  auto gone = talvo({"cert-show"}, config);
  EXPECT_EQ(gone.proc.status, 3);
  EXPECT_EQ(text(gone.doc, {"error"}), "open " + crt + ": no such file or directory");
}

// Calls the function in this process instead of running the binary, so it checks the object itself
// and not its printed form.
TEST(IdentityInfo, ReportsOnlyTheErrorWhenTheCertificateIsMissing) {
  ha::Config cfg = ha::defaultConfig();
  cfg.certFile = "/nonexistent/talvo/node.crt";
  const ha::json::Object info = cli::identityInfo(cfg);
  // Exactly one member: a certificate that cannot be read must not leave empty or half-filled
  // identity members beside the error.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at("error").asString(), "open /nonexistent/talvo/node.crt: no such file or directory");
}
