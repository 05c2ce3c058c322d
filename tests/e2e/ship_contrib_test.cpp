// What ships beside the binary: the manual page, the rc.d and periodic scripts,
// the demo script and the install rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "support/support.h"

namespace {

using testsupport::ProcOptions;
using testsupport::ProcResult;
using testsupport::TempDir;

const std::string kContrib = testsupport::kSourceDir + "/contrib";
const std::string kManPage = kContrib + "/talvo-ha.8";
const std::string kRcScript = kContrib + "/rc.d/talvo_ha.in";
const std::string kPeriodic = kContrib + "/periodic/daily/450.status-talvo-ha.in";
const std::string kPortRcScript = kContrib + "/freebsd/files/talvo_ha.in";
const std::string kDemo = testsupport::kSourceDir + "/scripts/demo.sh";

// The child is started without a PATH search, so tools are looked up here.
std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && testsupport::fileMode(dir + "/" + name) & S_IXUSR) return dir + "/" + name;
  }
  return name;
}

// The referenced FreeBSD pages do not exist on a build host; those are style
// notes, so only warnings and errors count.
TEST(ShipContrib, ManualPageLintsClean) {
  ProcResult r = testsupport::runProcess({tool("mandoc"), "-Tlint", "-W", "warning", kManPage});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

TEST(ShipContrib, ManualPageNamesEveryCommandOptionAndFile) {
  const std::string page = testsupport::readFile(kManPage);
  ASSERT_FALSE(page.empty());
  for (const char* command : {"version", "serve", "state", "status", "sync", "cert-init", "cert-show",
                              "peer-import", "peer-show", "config-set"}) {
    EXPECT_NE(page.find(std::string(".Cm ") + command), std::string::npos) << command;
  }
  for (const char* option : {"-address", "-hostname", "-dir", "-force", "-file", "-fingerprint",
                             "-listen-address", "-listen-port", "-peer-address", "-allow-domain-change"}) {
    EXPECT_NE(page.find(std::string("Fl ") + option), std::string::npos) << option;
  }
  for (const char* text : {"TALVO_HA_CONFIG", "/usr/local/etc/talvo/ha.json", "/var/db/talvo/ha/node.key",
                           "/var/db/talvo/ha/node.crt", "/var/db/talvo/ha/identity.json", "/var/db/talvo/ha/peer.crt",
                           "/var/db/talvo/ha-nonces.json", "/var/log/talvo-ha.log", "/var/run/talvo-ha.sock",
                           "/usr/local/pkg/talvo_ha_state.php", "/var/db/talvo/installation.json",
                           ".Sh EXIT STATUS", ".Sh ENVIRONMENT", ".Sh FILES", ".Sh EXAMPLES", ".Xr daemon 8",
                           ".Xr periodic 8", ".Xr syslogd 8"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(ShipContrib, ShellScriptsParse) {
  for (const std::string& script : {kRcScript, kPeriodic, kDemo}) {
    ProcResult r = testsupport::runProcess({tool("sh"), "-n", script});
    EXPECT_EQ(r.status, 0) << script << ": " << r.err;
    EXPECT_TRUE(testsupport::fileMode(script) & S_IXUSR) << script << " is not executable";
  }
}

// The port's rc.d script is the distribution's own, with the ports
// framework's placeholder for the prefix.
TEST(ShipContrib, PortRcScriptIsTheTemplate) {
  std::string want = testsupport::readFile(kRcScript);
  for (std::size_t at; (at = want.find("@TALVO_HA_SBINDIR@")) != std::string::npos;)
    want.replace(at, 18, "%%PREFIX%%/sbin");
  EXPECT_EQ(testsupport::readFile(kPortRcScript), want);
}

std::string timestampIn(std::chrono::hours offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string certDocument(const std::string& outer, const std::string& notAfter) {
  return "{\n  \"" + outer + "\": {\n    \"fingerprint\": \"sha256:00\",\n    \"not_after\": \"" + notAfter +
         "\",\n    \"not_before\": \"2020-01-01T00:00:00Z\"\n  },\n  \"ok\": true\n}\n";
}

// A stand-in for the program that prints the documents a case needs; the
// periodic script only ever sees the program's standard output and status.
void writeFakeProgram(const std::string& path, const std::string& syncOut, int syncStatus,
                      const std::string& certShowOut, const std::string& peerShowOut) {
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  testsupport::writeFile(path,
                         "#!/bin/sh\n"
                         "echo \"$TALVO_HA_CONFIG $*\" >> \"$(dirname \"$0\")/calls\"\n"
                         "case \"$1\" in\n"
                         "sync) printf '%s' " + quoted(syncOut) + "; exit " + std::to_string(syncStatus) + ";;\n"
                         "cert-show) printf '%s' " + quoted(certShowOut) + ";;\n"
                         "peer-show) printf '%s' " + quoted(peerShowOut) + ";;\n"
                         "esac\n",
                         0755);
}

TEST(ShipContrib, PeriodicCheckReportsSyncAndExpiry) {
  const std::string syncOk = "{\n  \"ok\": true,\n  \"result\": {}\n}\n";
  const std::string syncFailed =
      "{\n  \"error\": \"peer refused the configuration: conflict: base digest does not match\",\n"
      "  \"ok\": false,\n  \"result\": null\n}\n";
  const std::string far = timestampIn(std::chrono::hours(24 * 400));
  const std::string soon = timestampIn(std::chrono::hours(24 * 10));
  const std::string past = timestampIn(std::chrono::hours(-24));
  const std::string unreadable = "{\n  \"error\": \"open /var/db/talvo/ha/peer.crt: no such file or directory\",\n"
                                 "  \"ok\": false\n}\n";
  struct Case {
    const char* name;
    std::string syncOut;
    int syncStatus;
    std::string certShow, peerShow;
    int wantStatus;
    const char* wantText;
  };
  const std::string syncUnchanged = "{\n  \"ok\": true,\n  \"result\": null,\n  \"unchanged\": true\n}\n";
  const std::string syncPending = "{\n  \"ok\": true,\n  \"pending\": [\n    \"samba.workgroup\",\n"
                                  "    \"squidauth\"\n  ],\n  \"result\": {}\n}\n";
  const std::string critical = timestampIn(std::chrono::hours(24 * 3));
  const Case cases[] = {
      {"all well", syncOk, 0, certDocument("identity", far), certDocument("peer", far), 0, "sync: ok"},
      {"nothing to send", syncUnchanged, 0, certDocument("identity", far), certDocument("peer", far), 0,
       "sync: unchanged"},
      {"held pending", syncPending, 0, certDocument("identity", far), certDocument("peer", far), 1,
       "sync: pending: samba.workgroup, squidauth"},
      {"node expires within a week", syncOk, 0, certDocument("identity", critical), certDocument("peer", far), 3,
       "node certificate EXPIRES at"},
      {"node expires soon", syncOk, 0, certDocument("identity", soon), certDocument("peer", far), 1,
       "node certificate expires at"},
      {"peer expires soon", syncOk, 0, certDocument("identity", far), certDocument("peer", soon), 1,
       "peer certificate expires at"},
      {"peer expired", syncOk, 0, certDocument("identity", far), certDocument("peer", past), 3,
       "peer certificate EXPIRED"},
      {"sync refused", syncFailed, 4, certDocument("identity", far), certDocument("peer", far), 3,
       "sync failed (status 4): peer refused the configuration"},
      {"peer not enrolled", syncOk, 0, certDocument("identity", far), unreadable, 3,
       "peer certificate cannot be read: open /var/db/talvo/ha/peer.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFakeProgram(dir / "talvo-ha", c.syncOut, c.syncStatus, c.certShow, c.peerShow);
    ProcOptions opts;
    opts.env = {{"daily_status_talvo_ha_enable", "YES"},
                {"daily_status_talvo_ha_sync_enable", "YES"},
                {"daily_status_talvo_ha_program", dir / "talvo-ha"},
                {"daily_status_talvo_ha_config", dir / "ha.json"}};
    ProcResult r = testsupport::runProcess({tool("sh"), kPeriodic}, opts);
    EXPECT_EQ(r.status, c.wantStatus) << r.out << r.err;
    EXPECT_NE(r.out.find(c.wantText), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::readFile(dir / "calls"), dir / "ha.json cert-show\n" + dir / "ha.json peer-show\n" +
                                                        dir / "ha.json sync --if-changed\n");
  }
}

// No push unless asked for: with both nodes pushing, each would overwrite the other.
TEST(ShipContrib, PeriodicCheckDoesNotPushByDefaultAndRefusesBadSettings) {
  const std::string far = timestampIn(std::chrono::hours(24 * 400));
  struct Case {
    const char* name;
    testsupport::Env env;
    int wantStatus;
    const char* wantText;
    bool calls;
  };
  const Case cases[] = {
      {"defaults", {}, 0, "node certificate valid until", true},
      {"the earlier release's names", {{"daily_talvo_ha_warn_days", "500"}}, 1, "node certificate expires at", true},
      {"days not a number", {{"daily_status_talvo_ha_warn_days", "abc"}}, 2,
       "daily_status_talvo_ha_warn_days=\"abc\": not a number of days", false},
      {"sync neither yes nor no", {{"daily_status_talvo_ha_sync_enable", "sometimes"}}, 2, "not YES or NO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFakeProgram(dir / "talvo-ha", "", 0, certDocument("identity", far), certDocument("peer", far));
    ProcOptions opts;
    opts.env = {{"daily_status_talvo_ha_enable", "YES"}, {"daily_status_talvo_ha_program", dir / "talvo-ha"}};
    opts.env.insert(opts.env.end(), c.env.begin(), c.env.end());
    ProcResult r = testsupport::runProcess({tool("sh"), kPeriodic}, opts);
    EXPECT_EQ(r.status, c.wantStatus) << r.out << r.err;
    EXPECT_NE(r.out.find(c.wantText), std::string::npos) << r.out;
    const std::string calls = testsupport::readFile(dir / "calls");
    EXPECT_EQ(calls.find("sync"), std::string::npos) << calls;
    EXPECT_EQ(!calls.empty(), c.calls) << calls;
  }
}

TEST(ShipContrib, PeriodicCheckIsOffUnlessEnabled) {
  TempDir dir;
  writeFakeProgram(dir / "talvo-ha", "", 0, "", "");
  ProcOptions opts;
  opts.env = {{"daily_status_talvo_ha_program", dir / "talvo-ha"}};
  opts.unset = {"daily_status_talvo_ha_enable", "daily_talvo_ha_enable"};
  ProcResult r = testsupport::runProcess({tool("sh"), kPeriodic}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(testsupport::exists(dir / "calls"));
}

TEST(ShipContrib, InstallPlacesEverythingUnderThePrefix) {
  // The binary lives at <build>/src/talvo-ha.
  const std::string bin = testsupport::kTalvoBin;
  const std::string build = bin.substr(0, bin.rfind("/src/"));
  TempDir prefix;
  ProcResult r = testsupport::runProcess({tool("cmake"), "--install", build, "--prefix", prefix.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Installed {
    const char* path;
    bool executable;
  };
  for (const Installed& f : {Installed{"sbin/talvo-ha", true}, Installed{"share/man/man8/talvo-ha.8", false},
                             Installed{"etc/rc.d/talvo_ha", true},
                             Installed{"etc/periodic/daily/450.status-talvo-ha", true},
                             Installed{"etc/newsyslog.conf.d/talvo_ha.conf", false},
                             Installed{"share/examples/talvo-ha/talvo_ha_state.php", false}}) {
    const std::string path = prefix / f.path;
    EXPECT_TRUE(testsupport::exists(path)) << f.path;
    EXPECT_EQ(bool(testsupport::fileMode(path) & S_IXUSR), f.executable) << f.path;
  }
  // The scripts run the program where this install put it.
  for (const char* script : {"etc/rc.d/talvo_ha", "etc/periodic/daily/450.status-talvo-ha"}) {
    const std::string text = testsupport::readFile(prefix / script);
    EXPECT_NE(text.find(prefix / "sbin/talvo-ha}"), std::string::npos) << script;
    EXPECT_EQ(text.find("@TALVO_HA_"), std::string::npos) << script;
    EXPECT_EQ(testsupport::runProcess({tool("sh"), "-n", prefix / script}).status, 0) << script;
  }
  // The sample must not land where an appliance keeps its live helper.
  EXPECT_FALSE(testsupport::exists(prefix / "pkg/talvo_ha_state.php"));
}

}  // namespace
