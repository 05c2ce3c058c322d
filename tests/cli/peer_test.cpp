/*
 * Runs the talvo commands that enrol a peer, show it and change settings, and checks what a caller
 * can observe: exit status, JSON on standard output, text on standard error, and the files left
 * behind. The fixture gives each test a fresh temporary directory holding node A's configuration
 * and a certificate made by the command itself for node B. A test then runs one or more commands
 * against A's configuration, looks values up in the parsed output, and re-reads the configuration,
 * certificate copy or audit log from disk. Within a test the runs share those files, so later
 * steps often depend on what earlier ones saved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

// The raw result stays next to the parsed document because some tests compare the output byte for
// byte while others only look up members.
struct Run {
  testsupport::ProcResult proc;
  ha::json::Value doc;
};

Run talvo(const std::vector<std::string>& args, const std::string& config) {
  Run r{testsupport::runTalvo(args, config), {}};
  // Output that does not parse leaves the document at its default value, so a usage error with
  // empty output still gives a usable Run.
  if (auto v = ha::json::parse(r.proc.out)) r.doc = std::move(*v);
  return r;
}

// Follows the path one object at a time; once a step is missing the pointer stays null through the
// remaining steps. The result points into the document passed in, so it is valid only while that
// document lives.
const ha::json::Value* member(const ha::json::Value& doc, std::initializer_list<const char*> path) {
  const ha::json::Value* v = &doc;
  for (const char* p : path) v = v ? v->find(p) : nullptr;
  return v;
}

// A missing member or one that is not a string gives "<absent>", which keeps it distinct from a
// member that is present but empty. An expectation of "" therefore also proves that the member
// exists.
std::string text(const ha::json::Value& doc, std::initializer_list<const char*> path) {
  const auto* v = member(doc, path);
  return v && v->isString() ? std::string(v->asString()) : "<absent>";
}

const std::string kUsage =
    "usage: talvo-ha peer-import --file peer.crt --address host:port [--fingerprint sha256:...]\n";

// Node A (its configuration keeps every file inside the temporary directory)
// and node B, whose certificate A enrols.
class PeerCommands : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are built from it, and members are initialised
  // in the order of declaration.
  TempDir tmp;
  const std::string configA = tmp / "a/ha.json";
  // Where an import puts its copy: beside the cert_file that SetUp configures, not at the
  // configured peer_cert_file. Its absence is how the tests see that nothing was enrolled.
  const std::string peerCopy = tmp / "a/ids/peer.crt";
  const std::string certB = tmp / "b/ids/node.crt";
  // Known only once SetUp has created B's certificate, hence not const like the paths.
  std::string fingerprintB;

  void SetUp() override {
    // The peer certificate named here does not exist, so A starts out not enrolled. The domain
    // change switch is set to true, the opposite of its default, so that a command which lost
    // existing settings would be noticed.
    writeConfigA(R"({"cert_file": ")" + (tmp / "a/ids/node.crt") + R"(", "peer_cert_file": ")" +
                 (tmp / "a/ids/none.crt") + R"(", "allow_domain_change": true})");
    // B gets a configuration file of its own, which leaves A's untouched. The address and host
    // name given here are the two names the certificate covers, and the coverage cases below
    // depend on them.
    auto b = talvo({"cert-init", "--dir", tmp / "b/ids", "--address", "10.0.0.2", "--hostname", "node-b"},
                   tmp / "b/ha.json");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // certificate.
    ASSERT_EQ(b.proc.status, 0) << b.proc.out << b.proc.err;
    fingerprintB = text(b.doc, {"identity", "fingerprint"});
  }

  // Every configuration of A keeps its audit log in the temporary directory.
  void writeConfigA(const std::string& json) {
    ::mkdir((tmp / "a").c_str(), 0750);
    // The path goes into the JSON text without escaping, so it must contain no quotes or
    // backslashes.
    const std::string audit = R"("audit_file": ")" + auditA + R"(")";
    std::string text = json;
    // The empty object needs its own branch, since the splice below would leave a trailing comma.
    // Otherwise {"listen_port": 7444} becomes {"audit_file": "...", "listen_port": 7444}. The
    // insertion adds no line break, so line numbers in error messages still match the text a test
    // passed in. Text that does not start with a brace is written as it is.
    if (json == "{}") text = "{" + audit + "}";
    else if (json.starts_with("{")) text = "{" + audit + ", " + json.substr(1);
    testsupport::writeFile(configA, text, 0600);
  }
  // Declared after the function that uses it, which works because writeConfigA is first called
  // from SetUp, when all members have been constructed.
  const std::string auditA = tmp / "a/audit.log";

  // The audit lines written since `before`, with the time stamps (from the real clock) blanked.
  std::string auditSince(std::size_t before) const {
    // The offset is capped at the log's size because substr throws when it starts past the end; a
    // log shorter than expected gives an empty string and an ordinary failed comparison.
    const std::string log = testsupport::readFile(auditA);
    // Only a stamp of exactly 20 characters is blanked, such as 2025-03-01T09:30:00Z. One with
    // fractions of a second would remain and fail the comparison, so this also checks the format.
    return std::regex_replace(log.substr(std::min(before, log.size())), std::regex(R"("time":"[0-9TZ:-]{20}")"),
                              R"("time":"T")");
  }
};

}  // namespace

TEST_F(PeerCommands, ImportWithoutFileOrAddressIsAUsageError) {
  const std::string before = testsupport::readFile(configA);
  // Each option is tried both left out and given an empty value, which counts as missing too. The
  // last case ends in a bare --file with no value to take.
  const std::vector<std::vector<std::string>> cases = {
      {"peer-import", "--file", certB},
      {"peer-import", "--file", certB, "--address="},
      {"peer-import", "--address", "10.0.0.2:7443"},
      {"peer-import", "--file=", "--address", "10.0.0.2:7443"},
      {"peer-import", "--address", "10.0.0.2:7443", "--file"},
  };
  for (const auto& args : cases) {
    auto r = talvo(args, configA);
    EXPECT_EQ(r.proc.status, 2);
    // The usage text goes to standard error alone, with no JSON. This differs from an invalid
    // setting value, which also exits with 2 but reports the error as JSON.
    EXPECT_EQ(r.proc.out, "");
    EXPECT_EQ(r.proc.err, kUsage);
  }
  EXPECT_EQ(testsupport::readFile(configA), before);
  EXPECT_FALSE(testsupport::exists(peerCopy));
}

TEST_F(PeerCommands, ImportEnrolsAndPeerShowDescribesTheCopy) {
  std::string typed = fingerprintB;
  // The whole fingerprint, including its sha256 prefix, is put in capitals, and the call below
  // adds a blank on either side. The import must accept it and still report the original
  // lower-case form. The cast is needed because toupper is undefined for negative char values.
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = talvo({"peer-import", "--file", certB, "--address=10.0.0.2:7443", "--fingerprint", " " + typed + " "}, configA);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_EQ(text(r.doc, {"peer", "fingerprint"}), fingerprintB);
  EXPECT_EQ(text(r.doc, {"peer", "subject"}), "node-b");
  EXPECT_EQ(text(r.doc, {"peer", "address"}), "10.0.0.2:7443");
  // The certificate carries the name node-b, yet hostname is present and empty here: it is not
  // filled in from the certificate.
  EXPECT_EQ(text(r.doc, {"peer", "hostname"}), "");
  EXPECT_EQ(text(r.doc, {"peer", "certificate"}), testsupport::readFile(certB));
  EXPECT_TRUE(member(r.doc, {"config", "peer_enrolled"})->asBool());
  // Set by SetUp and not mentioned on the command line, so it shows that enrolment keeps unrelated
  // settings.
  EXPECT_TRUE(member(r.doc, {"config", "allow_domain_change"})->asBool());
  EXPECT_EQ(text(r.doc, {"config", "peer_fingerprint"}), fingerprintB);
  // The value depends on the clock, so only its length is checked.
  EXPECT_EQ(text(r.doc, {"config", "enrolled_at"}).size(), 20u);

  EXPECT_EQ(testsupport::readFile(peerCopy), testsupport::readFile(certB));
  EXPECT_EQ(testsupport::fileMode(peerCopy), 0644u);
  auto saved = ha::json::parse(testsupport::readFile(configA));
  ASSERT_TRUE(saved.has_value());
  // The saved path has moved from the none.crt of SetUp to the new copy, which is what lets
  // peer-show find the certificate below.
  EXPECT_EQ(text(*saved, {"peer_cert_file"}), peerCopy);
  EXPECT_EQ(text(*saved, {"peer_fingerprint"}), fingerprintB);

  auto show = talvo({"peer-show"}, configA);
  ASSERT_EQ(show.proc.status, 0) << show.proc.out;
  EXPECT_EQ(text(show.doc, {"peer", "fingerprint"}), fingerprintB);
  EXPECT_EQ(member(show.doc, {"peer", "addresses"})->asArray(), ha::json::Array{"10.0.0.2"});
  EXPECT_EQ(member(show.doc, {"peer", "dns_names"})->asArray(), ha::json::Array{"node-b"});
  EXPECT_EQ(text(show.doc, {"config", "peer_address"}), "10.0.0.2:7443");
}

// Enrolment and settings say what will happen with the address entered,
// accept it as they always did, and leave an audit line of what changed.
TEST_F(PeerCommands, AddressWarningsAndAuditLines) {
  const std::string noPort = "peer address 10.0.0.2 names no port: the client will dial port 443, while the daemon "
                             "listens on 7443 by default";
  auto r = talvo({"peer-import", "--file", certB, "--address", "10.0.0.2", "--fingerprint", fingerprintB}, configA);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_EQ(text(r.doc, {"warning"}), noPort);
  EXPECT_EQ(r.proc.err, "talvo-ha: warning: " + noPort + "\n");
  EXPECT_EQ(text(r.doc, {"config", "peer_address"}), "10.0.0.2");
  // Nothing was enrolled before, so the previous fingerprint is empty. Offset 0 takes in the whole
  // log, which must hold this single line.
  EXPECT_EQ(auditSince(0), R"({"detail":"peer=10.0.0.2 fingerprint=)" + fingerprintB +
                               R"( previous=","event":"enrol","time":"T"})" + "\n");

  // Taking the log's size before a command limits the next comparison to the lines that command
  // adds.
  std::size_t mark = testsupport::readFile(auditA).size();
  // Leaving out the fingerprint is allowed. The same certificate is imported again, so the audit
  // line shows the same value as both new and previous fingerprint.
  auto again = talvo({"peer-import", "--file", certB, "--address", "10.0.0.2:7443"}, configA);
  ASSERT_EQ(again.proc.status, 0) << again.proc.out;
  EXPECT_EQ(again.doc.find("warning"), nullptr);
  EXPECT_EQ(again.proc.err, "");
  EXPECT_EQ(auditSince(mark), R"({"detail":"peer=10.0.0.2:7443 fingerprint=)" + fingerprintB + " previous=" +
                                  fingerprintB + R"(","event":"enrol","time":"T"})" + "\n");

  // The cases run in order against one configuration, and each address differs from the one before
  // it. That matters because a run that changes nothing writes no audit line. Unlike an import,
  // config-set accepts an address the certificate does not cover and only warns. NODE-B:7443
  // passes without a warning because host names are compared without regard to case, and the empty
  // address clears the setting.
  struct Case {
    std::string address;
    std::vector<std::string> warnings;
  } cases[] = {
      {"10.0.0.9:7443", {"enrolled peer certificate does not cover 10.0.0.9: certificate is valid only for IP "
                         "10.0.0.2, DNS node-b"}},
      {"node-b", {"peer address node-b names no port: the client will dial port 443, while the daemon listens on "
                  "7443 by default"}},
      {"10.0.0.9", {"peer address 10.0.0.9 names no port: the client will dial port 443, while the daemon listens "
                    "on 7443 by default",
                    "enrolled peer certificate does not cover 10.0.0.9: certificate is valid only for IP 10.0.0.2, "
                    "DNS node-b"}},
      {"NODE-B:7443", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    mark = testsupport::readFile(auditA).size();
    auto set = talvo({"config-set", "--peer-address", c.address}, configA);
    ASSERT_EQ(set.proc.status, 0) << set.proc.out;
    EXPECT_EQ(text(set.doc, {"config", "peer_address"}), c.address);
    std::string joined, lines;
    for (const auto& w : c.warnings) {
      joined += (joined.empty() ? "" : "; ") + w;
      lines += "talvo-ha: warning: " + w + "\n";
    }
    // The member is left out when there is nothing to warn of, so its absence is mapped to ""
    // here; text() alone would give "<absent>".
    EXPECT_EQ(set.doc.find("warning") ? text(set.doc, {"warning"}) : "", joined);
    EXPECT_EQ(set.proc.err, lines);
    EXPECT_EQ(auditSince(mark), R"({"detail":"peer_address=)" + c.address + R"(","event":"config_set","time":"T"})" + "\n");
  }

  // Several members at once, each named; a run that changes nothing is no event.
  mark = testsupport::readFile(auditA).size();
  // The options are deliberately not in the order of the audit line: the port comes first here,
  // but the log lists the address first. The order in the log is fixed, whatever the command line
  // says.
  ASSERT_EQ(talvo({"config-set", "--listen-port", "7444", "--sync-role", "primary", "--allow-domain-change", "no",
                   "--listen-address", "10.0.0.1"},
                  configA)
                .proc.status,
            0);
  // Repeats values that are already saved. The comparison below expects exactly one line for both
  // runs together.
  ASSERT_EQ(talvo({"config-set", "--listen-port", "7444", "--sync-role", "primary"}, configA).proc.status, 0);
  EXPECT_EQ(auditSince(mark),
            R"({"detail":"listen_address=10.0.0.1 listen_port=7444 allow_domain_change=false sync_role=primary",)"
            R"("event":"config_set","time":"T"})" "\n");
}

TEST_F(PeerCommands, RefusedImportChangesNothing) {
  const std::string before = testsupport::readFile(configA);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // prefix
  };
  // The refusals cover a well-formed fingerprint that does not match, an address and a host name
  // outside the certificate, a file that exists but holds a key instead of a certificate, and a
  // file that does not exist. All of them must give status 4 and leave no copy behind.
  const Case cases[] = {
      {{"--file", certB, "--address", "10.0.0.2:7443", "--fingerprint", "sha256:" + std::string(64, '0')},
       "peer certificate fingerprint does not match the supplied value"},
      {{"--file", certB, "--address", "10.0.0.3:7443"}, "peer certificate does not cover 10.0.0.3: "},
      {{"--file", certB, "--address", "node-b.example:7443"}, "peer certificate does not cover node-b.example: "},
      {{"--file", tmp / "b/ids/node.key", "--address", "10.0.0.2:7443"}, "no certificate in " + (tmp / "b/ids/node.key")},
      {{"--file", tmp / "nothing.crt", "--address", "10.0.0.2:7443"}, "open " + (tmp / "nothing.crt") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"peer-import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = talvo(args, configA);
    EXPECT_EQ(r.proc.status, 4);
    EXPECT_TRUE(text(r.doc, {"error"}).starts_with(c.error)) << r.proc.out;
    EXPECT_EQ(member(r.doc, {"config"}), nullptr);
    EXPECT_EQ(testsupport::readFile(configA), before);
    EXPECT_FALSE(testsupport::exists(peerCopy));
  }
}

TEST_F(PeerCommands, MalformedConfigurationIsNeverReplaced) {
  // The third line is "  [1, 2]", so the bracket stands in column 3, where a member name should
  // be. That is the position the hint must give, even though the object is also never closed.
  writeConfigA("{\n  \"listen_port\": 7443,\n  [1, 2]");
  const std::string before = testsupport::readFile(configA);
  const std::string hint = configA + ", line 3, column 3: correct the file there; no command overwrites a broken file";
  // The list includes peer-show, which has nothing to save, to show that reading and writing
  // commands report a broken file in the same way.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"peer-import", "--file", certB, "--address", "10.0.0.2:7443"},
           {"config-set", "--listen-port", "8000"},
           {"peer-show"},
           {"cert-init", "--dir", tmp / "ids"}}) {
    SCOPED_TRACE(args[0]);
    auto r = talvo(args, configA);
    EXPECT_EQ(r.proc.status, 3);
    EXPECT_TRUE(text(r.doc, {"error"}).starts_with("malformed HA configuration: ")) << r.proc.out;
    EXPECT_EQ(text(r.doc, {"hint"}), hint);
    EXPECT_EQ(r.proc.err, "talvo-ha: " + text(r.doc, {"error"}) + "\ntalvo-ha: hint: " + hint + "\n");
    EXPECT_EQ(member(r.doc, {"config"}), nullptr);
    EXPECT_EQ(testsupport::readFile(configA), before);
  }
  EXPECT_FALSE(testsupport::exists(peerCopy));
}

// A member no setting reads keeps its default, and the save leaves it out: say so.
TEST_F(PeerCommands, UnknownMembersAreWarnedOfWhenSaving) {
  writeConfigA(R"({"socket_pth": "/tmp/x.sock", "listen_port": 7444})");
  auto r = talvo({"config-set", "--listen-port", "7445"}, configA);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  const std::string warning = "socket_pth: unknown member; did you mean socket_path? (left out of the saved file)";
  EXPECT_EQ(text(r.doc, {"warning"}), warning);
  EXPECT_EQ(r.proc.err, "talvo-ha: warning: " + warning + "\n");
  EXPECT_EQ(testsupport::readFile(configA).find("socket_pth"), std::string::npos);
  // The first save dropped the unknown member, so a second run finds nothing left to warn about.
  EXPECT_EQ(talvo({"config-set"}, configA).doc.find("warning"), nullptr);
}

TEST_F(PeerCommands, PeerShowBeforeEnrolmentReportsTheReadError) {
  // The configuration can be read but the certificate it names cannot. The error therefore comes
  // together with the config summary, unlike the run further down, where the configuration itself
  // is missing and no summary is given.
  auto r = talvo({"peer-show"}, configA);
  EXPECT_EQ(r.proc.status, 3);
  EXPECT_EQ(text(r.doc, {"error"}), "open " + (tmp / "a/ids/none.crt") + ": no such file or directory");
  EXPECT_FALSE(member(r.doc, {"ok"})->asBool());
  ASSERT_NE(member(r.doc, {"config"}), nullptr);
  EXPECT_FALSE(member(r.doc, {"config", "peer_enrolled"})->asBool());

  auto noConfig = talvo({"peer-show"}, tmp / "absent.json");
  EXPECT_EQ(noConfig.proc.status, 3);
  EXPECT_TRUE(text(noConfig.doc, {"error"}).starts_with("cannot read HA configuration: ")) << noConfig.proc.out;
  EXPECT_EQ(member(noConfig.doc, {"config"}), nullptr);
}

TEST_F(PeerCommands, ConfigSetListenPort) {
  const std::string before = testsupport::readFile(configA);
  // The range is 1 to 65535, and the whole text must be a number: a leading blank, trailing
  // letters, a lone sign and a value too large for any integer type are all refused. Each run also
  // passes a valid listen address, so the unchanged file proves that a bad option stops the good
  // one from being saved.
  for (const char* bad : {"0", "65536", "80x", "", "-1", " 80", "+", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto r = talvo({"config-set", "--listen-address", "10.1.1.1", std::string("--listen-port=") + bad}, configA);
    EXPECT_EQ(r.proc.status, 2);
    EXPECT_EQ(r.proc.out, "{\n  \"error\": \"invalid listen port\",\n  \"ok\": false\n}\n");
    EXPECT_EQ(testsupport::readFile(configA), before);
  }
  // A leading plus sign is accepted, and leading zeros do not mean octal: 0080 is port 80.
  const std::pair<std::string, double> good[] = {{"65535", 65535}, {"+443", 443}, {"0080", 80}, {"1", 1}};
  for (const auto& [value, port] : good) {
    SCOPED_TRACE(value);
    auto r = talvo({"config-set", "--listen-port", value}, configA);
    EXPECT_EQ(r.proc.status, 0) << r.proc.out;
    EXPECT_EQ(member(r.doc, {"config", "listen_port"})->asNumber(), port);
    // The parsed temporary lives until the end of the full expression, so the pointer into it is
    // still valid when the number is read.
    EXPECT_EQ(member(*ha::json::parse(testsupport::readFile(configA)), {"listen_port"})->asNumber(), port);
  }
}

TEST_F(PeerCommands, ConfigSetTextAndSwitchSettings) {
  // The documented spellings are taken silently; anything else is read as
  // false, as it always was, but says so.
  const struct {
    std::string value;
    bool want;
    bool documented;
  } switches[] = {{"yes", true, true},  {"true", true, true},   {"1", true, true},   {"no", false, true},
                  {"false", false, true}, {"0", false, true},  {"TRUE", false, false}, {"on", false, false},
                  {"ture", false, false}, {"", false, false},  {"Yes", false, false}};
  for (const auto& [value, want, documented] : switches) {
    SCOPED_TRACE(value);
    // The file starts with the opposite of the expected value, so a command that ignored the
    // option could not pass.
    writeConfigA(std::string(R"({"allow_domain_change": )") + (want ? "false" : "true") + "}");
    auto r = talvo({"config-set", "--allow-domain-change=" + value}, configA);
    ASSERT_EQ(r.proc.status, 0);
    EXPECT_EQ(member(r.doc, {"config", "allow_domain_change"})->asBool(), want);
    const std::string warning =
        "--allow-domain-change=" + value + ": not one of true, yes, 1, false, no, 0; read as false";
    EXPECT_EQ(r.doc.find("warning") ? text(r.doc, {"warning"}) : "", documented ? "" : warning);
    EXPECT_EQ(r.proc.err, documented ? "" : "talvo-ha: warning: " + warning + "\n");
  }

  writeConfigA(R"({"peer_address": "10.0.0.2:7443", "listen_address": "10.0.0.1", "peer_fingerprint": "sha256:ab",
                  "enrolled_at": "2025-03-01T09:30:00Z"})");
  // An empty value after the equals sign clears the listen address, while the bare option at the
  // end leaves the peer address alone.
  auto kept = talvo({"config-set", "--listen-address=", "--peer-address"}, configA);
  ASSERT_EQ(kept.proc.status, 0);
  EXPECT_EQ(text(kept.doc, {"config", "peer_address"}), "10.0.0.2:7443") << "a trailing bare option is absent";
  EXPECT_EQ(text(kept.doc, {"config", "listen_address"}), "");
  EXPECT_TRUE(member(kept.doc, {"config", "peer_enrolled"})->asBool());

  auto cleared = talvo({"config-set", "--peer-address="}, configA);
  ASSERT_EQ(cleared.proc.status, 0);
  // The flag is worked out, not stored: the file above has no such member. Without a peer address
  // the node counts as not enrolled, although its fingerprint and enrolment time are kept.
  EXPECT_FALSE(member(cleared.doc, {"config", "peer_enrolled"})->asBool());
  EXPECT_EQ(text(cleared.doc, {"config", "peer_fingerprint"}), "sha256:ab");
  EXPECT_EQ(text(cleared.doc, {"config", "enrolled_at"}), "2025-03-01T09:30:00Z");
}

TEST_F(PeerCommands, ConfigSetWithoutFileWritesTheDefaults) {
  // Neither new nor new/etc exists yet, so the command has to create the directories as well as
  // the file.
  const std::string fresh = tmp / "new/etc/ha.json";
  auto r = talvo({"config-set"}, fresh);
  ASSERT_EQ(r.proc.status, 0) << r.proc.out;
  EXPECT_EQ(r.proc.out,
            "{\n  \"config\": {\n    \"allow_domain_change\": false,\n    \"enrolled_at\": \"\",\n"
            "    \"listen_address\": \"\",\n    \"listen_port\": 7443,\n    \"peer_address\": \"\",\n"
            "    \"peer_enrolled\": false,\n    \"peer_fingerprint\": \"\"\n  },\n  \"ok\": true\n}\n");
  auto saved = ha::json::parse(testsupport::readFile(fresh));
  ASSERT_TRUE(saved.has_value());
  // The saved file holds more than the seven members printed above. The sync role is not among
  // these 13, because it is saved only when it differs from the default.
  EXPECT_EQ(saved->asObject().size(), 13u);
  EXPECT_EQ(testsupport::fileMode(fresh), 0600u);
}

// A save that fails after the trust material was written: status 3, the old
// configuration intact, and what the command already wrote stays in place.
TEST_F(PeerCommands, SaveFailureKeepsTheOldConfigurationAndWrittenFiles) {
  const std::string before = testsupport::readFile(configA);
  // A directory occupies the temporary name that a save opens first, so every save fails before
  // the real configuration is touched.
  ASSERT_EQ(::mkdir((configA + ".tmp").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string written;  // empty: nothing but the configuration is written
  };
  // The second and third commands write certificate or key files before they save, and those files
  // must survive the failure. The first has only the configuration to write.
  const Case cases[] = {
      {{"config-set", "--listen-port", "8000"}, ""},
      {{"peer-import", "--file", certB, "--address", "10.0.0.2:7443"}, peerCopy},
      {{"cert-init", "--dir", tmp / "a/new-ids"}, tmp / "a/new-ids/node.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = talvo(c.args, configA);
    EXPECT_EQ(r.proc.status, 3);
    EXPECT_EQ(r.proc.out, "{\n  \"error\": \"open " + configA + ".tmp: is a directory\",\n  \"ok\": false\n}\n");
    EXPECT_EQ(testsupport::readFile(configA), before);
    if (!c.written.empty()) {
      EXPECT_TRUE(testsupport::exists(c.written));
    }
  }
}

// The role is a setting of its own: saved only when it is not the default, so
// that a node that never sets it keeps its file byte for byte, and never part
// of the seven-member summary.
TEST_F(PeerCommands, ConfigSetSyncRole) {
  auto plain = talvo({"config-set"}, configA);
  ASSERT_EQ(plain.proc.status, 0) << plain.proc.out;
  // Taken after a save, so the later comparisons are with the command's own layout and not with
  // the text SetUp wrote.
  const std::string defaultFile = testsupport::readFile(configA);
  EXPECT_EQ(defaultFile.find("sync_role"), std::string::npos) << defaultFile;

  auto secondary = talvo({"config-set", "--sync-role", "secondary"}, configA);
  ASSERT_EQ(secondary.proc.status, 0) << secondary.proc.out;
  // Identical output shows that the role does not appear in the summary.
  EXPECT_EQ(secondary.proc.out, plain.proc.out);
  const std::string withRole = testsupport::readFile(configA);
  EXPECT_TRUE(withRole.ends_with(",\n  \"sync_role\": \"secondary\"\n}\n")) << withRole;
  // The default file's members, unchanged, then the role.
  EXPECT_EQ(withRole.substr(0, defaultFile.size() - 3), defaultFile.substr(0, defaultFile.size() - 3));

  // The match is exact: a capital letter, an empty value and a trailing blank are all refused.
  for (const char* bad : {"Secondary", "", "master", "any "}) {
    SCOPED_TRACE(bad);
    auto r = talvo({"config-set", std::string("--sync-role=") + bad}, configA);
    EXPECT_EQ(r.proc.status, 2);
    EXPECT_EQ(text(r.doc, {"error"}), "invalid sync role (expected any, primary or secondary)");
    EXPECT_EQ(testsupport::readFile(configA), withRole);
  }

  // Setting the default value removes the member again, which brings back the earlier file byte
  // for byte.
  ASSERT_EQ(talvo({"config-set", "--sync-role=any"}, configA).proc.status, 0);
  EXPECT_EQ(testsupport::readFile(configA), defaultFile);
}
