// serve --check's library side: each thing serve needs, checked without
// binding, with the error serve itself would stop on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ha/cert.h"
#include "ha/preflight.h"
#include "rotator.h"
#include "support/support.h"

namespace {

using testsupport::TempDir;

// A complete setup that preflight accepts, in a directory of its own; a test then breaks one part
// of it. dir is declared first because interpreter and record are built from it.
struct Fixture {
  TempDir dir;
  ha::Config cfg = ha::defaultConfig();
  ha::PreflightPaths paths;
  std::string interpreter = dir / "php";
  std::string record = dir / "installation.json";

  Fixture() {
    // This identity is the node's own. The second one supplies the enrolled peer certificate, and
    // its key later stands as a key that does not match the node's certificate.
    EXPECT_TRUE(ha::initIdentity(dir / "id", "127.0.0.1", "node-a", std::chrono::seconds(0),
                                 std::chrono::system_clock::now()));
    EXPECT_TRUE(ha::initIdentity(dir / "peer", "127.0.0.2", "node-b", std::chrono::seconds(0),
                                 std::chrono::system_clock::now()));
    cfg.certFile = dir / "id/node.crt";
    cfg.keyFile = dir / "id/node.key";
    cfg.peerCertFile = dir / "peer/node.crt";
    cfg.phpHelper = dir / "helper.php";
    // With no user to look up, the worker check passes without depending on the accounts of the
    // machine; it leaves a note instead of an error.
    cfg.runAs = "";
    testsupport::writeFile(cfg.phpHelper, "<?php\n");
    // The execute bits matter: the same file with mode 0644 is one of the faults below.
    testsupport::writeFile(interpreter, "#!/bin/sh\n", 0755);
    paths.interpreter = interpreter;
    // Only the path is set. The record is not written, as its absence is a note and not an error;
    // a test that needs one writes it.
    paths.installationRecord = record;
  }
};

// The pointer leads into p.checks, so p must outlive it. An unknown name gives nullptr, which
// callers that go on to dereference must rule out.
const ha::PreflightCheck* find(const ha::Preflight& p, const std::string& name) {
  for (const auto& c : p.checks)
    if (c.name == name) return &c;
  return nullptr;
}

TEST(Preflight, EverythingServeNeedsPasses) {
  Fixture s;
  testsupport::writeFile(s.record, R"({"installation_id":"node-a-id"})");
  auto p = ha::preflight("/etc/ha.json", s.cfg, s.paths);
  EXPECT_EQ(p.firstError(), nullptr);
  std::string names;
  for (const auto& c : p.checks) {
    names += c.name + ";";
    // The streamed text is evaluated only when the expectation fails, so c.error is dereferenced
    // only when it is set.
    EXPECT_FALSE(c.error) << c.name << ": " << c.error->text();
  }
  // One joined string pins both the set of checks and their order: a check added, dropped or moved
  // changes it.
  EXPECT_EQ(names, "configuration;identity;key pair;peer certificate;installation record;interpreter;helper;worker;");
  EXPECT_EQ(p.checks.front().path, "/etc/ha.json");
  EXPECT_EQ(p.nodeID, "node-a-id");
  EXPECT_EQ(find(p, "worker")->note, "run_as is empty: serving in one process, without privilege separation");
}

TEST(Preflight, EachFaultIsNamedWithTheErrorServeStopsOn) {
  struct Case {
    // Runs on a fresh Fixture before preflight, so one case's damage cannot reach the next.
    const char* name;
    std::function<void(Fixture&)> breakIt;
    const char* check;
    const char* error;  // what the check's error begins with
  };
  const Case cases[] = {
      {"garbled node certificate", [](Fixture& s) { testsupport::writeFile(s.cfg.certFile, "garbage"); }, "identity",
       "cannot load node certificate: "},
      {"key of another node", [](Fixture& s) { s.cfg.keyFile = s.dir / "peer/node.key"; }, "key pair",
       "cannot load node certificate: "},
      {"peer not enrolled", [](Fixture& s) { s.cfg.peerCertFile = s.dir / "none.crt"; }, "peer certificate",
       "cannot load enrolled peer certificate: open "},
      {"garbled installation record", [](Fixture& s) { testsupport::writeFile(s.record, "{"); }, "installation record",
       "malformed installation record: "},
      {"record without an id", [](Fixture& s) { testsupport::writeFile(s.record, "{}"); }, "installation record",
       "installation record has no installation_id"},
      {"interpreter missing", [](Fixture& s) {
         // The new path goes into the fixture's string first, then the view is taken again: a view
         // of the temporary would dangle, and the old view may not survive the assignment.
         s.interpreter = s.dir / "no-php";  // paths hold views
         s.paths.interpreter = s.interpreter;
       }, "interpreter",
       "PHP interpreter "},
      {"interpreter not executable", [](Fixture& s) { testsupport::writeFile(s.interpreter, "", 0644); },
       "interpreter", "PHP interpreter "},
      {"helper missing", [](Fixture& s) { s.cfg.phpHelper = s.dir / "none.php"; }, "helper", "configuration helper "},
      {"worker user unknown", [](Fixture& s) { s.cfg.runAs = "no-such-user-talvo"; }, "worker",
       "run_as no-such-user-talvo: no such user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    c.breakIt(s);
    auto p = ha::preflight("/etc/ha.json", s.cfg, s.paths);
    ASSERT_NE(p.firstError(), nullptr);
    const ha::PreflightCheck* failed = find(p, c.check);
    ASSERT_TRUE(failed && failed->error);
    EXPECT_TRUE(failed->error->text().starts_with(c.error)) << failed->error->text();
    // The broken check must also be the first to fail, as that is the error serve would stop on.
    EXPECT_EQ(p.firstError()->text(), failed->error->text());
    for (const auto& other : p.checks) {
      // The key pair check is exempt because a garbled node certificate leaves it with an error of
      // its own, saying it was not checked.
      if (other.name != c.check && other.name != std::string("key pair")) {
        EXPECT_FALSE(other.error) << other.name;
      }
    }
  }
}

// A check that cannot run says why instead of repeating the error before it.
TEST(Preflight, KeyPairIsNotCheckedWithoutTheCertificate) {
  Fixture s;
  testsupport::writeFile(s.cfg.certFile, "garbage");
  auto p = ha::preflight("/etc/ha.json", s.cfg, s.paths);
  EXPECT_EQ(find(p, "key pair")->error->text(), "not checked: the node certificate cannot be loaded");
  EXPECT_EQ(find(p, "installation record")->note, "absent: the node identity is the host name");
}

// serve --check while the identity rotates: the certificate and the pair it
// checks are always one identity.
TEST(Preflight, IdentityChecksNeverMixTwoRotations) {
  Fixture s;
  // Its thread starts rewriting the id directory at once. Declared after s, it is destroyed first,
  // so the thread is joined before the directory goes.
  rotator::Rotator rotations(s.dir / "id");
  EXPECT_EQ(rotator::readWhileRotating(rotations, [&] {
              auto p = ha::preflight("/etc/ha.json", s.cfg, s.paths);
              // e points into p, so its text is returned as a string before p ends with the
              // lambda.
              const ha::Error* e = p.firstError();
              return e ? e->text() : std::string();
            }),
            "");
  // A failed rotation ends the thread, and reads of a directory at rest would then pass without
  // testing anything.
  EXPECT_EQ(rotations.failure(), "");
}

}  // namespace
