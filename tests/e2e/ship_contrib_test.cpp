// What ships beside the binary: the manual page, the rc.d and periodic scripts,
// the newsyslog entry, the demo script and the install rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardening_node.h"
#include "support/support.h"

namespace {

using testsupport::ProcOptions;
using testsupport::ProcResult;
using testsupport::TempDir;

// These strings are built in the order of their declaration, so kContrib has to stay above the
// paths made from it. The .in files are install templates, so the tests that run one name the
// program through a setting instead of relying on the path that installation fills in.
const std::string kContrib = testsupport::kSourceDir + "/contrib";
const std::string kManPage = kContrib + "/talvo-ha.8";
const std::string kRcScript = kContrib + "/rc.d/talvo_ha.in";
const std::string kPeriodic = kContrib + "/periodic/daily/450.status-talvo-ha.in";
const std::string kPortRcScript = kContrib + "/freebsd/files/talvo_ha.in";
const std::string kDemo = testsupport::kSourceDir + "/scripts/demo.sh";

// The child is started without a PATH search, so tools are looked up here.
std::string tool(const std::string& name) {
  // With PATH unset the search falls back to /usr/bin and then /bin.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // The first directory that has the name with its owner execute bit set wins. Empty PATH
    // entries, which a shell takes as the current directory, are skipped.
    if (!dir.empty() && testsupport::fileMode(dir + "/" + name) & S_IXUSR) return dir + "/" + name;
  }
  // With no match the bare name is returned, so a missing tool shows up as a failed run in the
  // test that wanted it.
  return name;
}

// The referenced FreeBSD pages do not exist on a build host; those are style
// notes, so only warnings and errors count.
TEST(ShipContrib, ManualPageLintsClean) {
  // The level given with -W also decides the exit status: messages below warning neither print nor
  // make mandoc fail.
  ProcResult r = testsupport::runProcess({tool("mandoc"), "-Tlint", "-W", "warning", kManPage});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The page is searched as mdoc source, not as rendered text, so the strings looked for include the
// macro names.
TEST(ShipContrib, ManualPageNamesEveryCommandOptionAndFile) {
  const std::string page = testsupport::readFile(kManPage);
  // Stops at once on an empty page, which would otherwise fail once for every name below.
  ASSERT_FALSE(page.empty());
  for (const char* command : {"version", "serve", "state", "status", "sync", "cert-init", "cert-show",
                              "peer-import", "peer-show", "config-set"}) {
    EXPECT_NE(page.find(std::string(".Cm ") + command), std::string::npos) << command;
  }
  for (const char* option : {"-address", "-hostname", "-dir", "-force", "-file", "-fingerprint",
                             "-listen-address", "-listen-port", "-peer-address", "-allow-domain-change"}) {
    // Fl prints one dash itself, so the names here carry just the second: "Fl -dir" renders as
    // --dir. There is no leading dot in the search, because Fl may also follow another macro on
    // its line.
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

// The documents name the periodic script as it is installed and every
// setting it reads, and their cron lines keep standard error (hints and
// warnings) out of the JSON file they write.
TEST(ShipContrib, DocumentsMatchThePeriodicScriptAndKeepCronOutputJSON) {
  const std::string page = testsupport::readFile(kManPage);
  const std::string readme = testsupport::readFile(testsupport::kSourceDir + "/README.md");
  const std::string script = testsupport::readFile(kPeriodic);
  // The installed name is the template's without its .in suffix. In the manual page it must end
  // the line, so a longer or outdated name does not match.
  const std::string installed = "/usr/local/etc/periodic/daily/450.status-talvo-ha";
  EXPECT_NE(page.find("Pa " + installed + "\n"), std::string::npos);
  EXPECT_NE(readme.find(installed), std::string::npos);
  std::vector<std::string> settings;
  // Matches the shell idiom that assigns a default, such as :
  // "${daily_status_talvo_ha_warn_days:=, and captures the whole variable name. A setting read in
  // some other way is not found, so new ones have to follow this form to be covered.
  const std::regex setting(R"(: "\$\{(daily_status_talvo_ha_[a-z_]+):=)");
  for (std::sregex_iterator it(script.begin(), script.end(), setting), end; it != end; ++it)
    settings.push_back((*it)[1]);
  // Without this count, a change of style in the script could leave the list empty and the loop
  // below would pass with nothing compared. Adding or removing a setting means changing the number
  // too.
  EXPECT_EQ(settings.size(), 5u);
  for (const auto& name : settings) {
    EXPECT_NE(page.find(".Va " + name), std::string::npos) << name;
    // The closing backquote is left out of the search so that the README may write a value after
    // the name.
    EXPECT_NE(readme.find("`" + name), std::string::npos) << name;
  }
  for (const std::string& doc : {page, readme}) {
    // Sending standard error to the same place as the JSON is ruled out here, and the next check
    // asks for the separate .err file.
    EXPECT_EQ(doc.find(".json 2>&1"), std::string::npos);
    EXPECT_NE(doc.find(">/var/log/talvo-ha-sync.json 2>>/var/log/talvo-ha-sync.err"), std::string::npos);
  }
}

// With -n the shell reads a script without running it, so this finds syntax errors and nothing
// else. The demo script gets no other test here.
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
  // The expected text is derived from the template, so an edit to one of the two scripts has to be
  // made in the other as well.
  std::string want = testsupport::readFile(kRcScript);
  // The placeholder is 18 characters long, which is the count replaced below. The search restarts
  // from the beginning each time and still ends, because the replacement does not contain the
  // placeholder.
  for (std::size_t at; (at = want.find("@TALVO_HA_SBINDIR@")) != std::string::npos;)
    want.replace(at, 18, "%%PREFIX%%/sbin");
  EXPECT_EQ(testsupport::readFile(kPortRcScript), want);
}

// Gives the present time plus the offset in UTC, to the second, such as 2030-01-02T03:04:05Z. A
// negative offset gives a time in the past. Working from the clock keeps the expiry cases valid
// whenever the tests run.
std::string timestampIn(std::chrono::hours offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Lays the document out with one member to a line and two-space indents, as the other sample
// documents here are. The outer key is "identity" for cert-show and "peer" for peer-show; only the
// expiry time varies between cases.
std::string certDocument(const std::string& outer, const std::string& notAfter) {
  return "{\n  \"" + outer + "\": {\n    \"fingerprint\": \"sha256:00\",\n    \"not_after\": \"" + notAfter +
         "\",\n    \"not_before\": \"2020-01-01T00:00:00Z\"\n  },\n  \"ok\": true\n}\n";
}

// A stand-in for the program that prints the documents a case needs; the
// periodic script only ever sees the program's standard output and status.
void writeFakeProgram(const std::string& path, const std::string& syncOut, int syncStatus,
                      const std::string& certShowOut, const std::string& peerShowOut) {
  // Wraps text in single quotes so that the shell expands nothing in it. A quote inside closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  // Each run appends the configuration path from its environment and its arguments to "calls"
  // beside the program, which lets tests compare the order of commands. Only sync can be given a
  // failing status; cert-show and peer-show end with 0 even when they print an error document.
  // printf '%s' keeps percent signs and backslashes in the documents as they are.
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

// Runs the template against a table of program answers. The expected statuses follow the
// periodic(8) convention: 0 for nothing notable, 1 for something to note, 3 for something
// critical.
TEST(ShipContrib, PeriodicCheckReportsSyncAndExpiry) {
  const std::string syncOk = "{\n  \"ok\": true,\n  \"result\": {}\n}\n";
  const std::string syncFailed =
      "{\n  \"error\": \"peer refused the configuration: conflict: base digest does not match\",\n"
      "  \"ok\": false,\n  \"result\": null\n}\n";
  // No warning period is set in this test, so the script's defaults judge these times: 400 days
  // left is quiet, 10 days gives status 1, and a time one day gone gives status 3.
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
    // Matched with case, which tells the grades apart: "expires" goes with status 1, while
    // "EXPIRES" and "EXPIRED" go with status 3.
    const char* wantText;
  };
  // An unchanged configuration is a success with a null result, so a null alone must not be taken
  // for a failure.
  const std::string syncUnchanged = "{\n  \"ok\": true,\n  \"result\": null,\n  \"unchanged\": true\n}\n";
  // The sync succeeded but two items are held back. The script has to join the array into
  // "samba.workgroup, squidauth" and raise its status from 0 to 1.
  const std::string syncPending = "{\n  \"ok\": true,\n  \"pending\": [\n    \"samba.workgroup\",\n"
                                  "    \"squidauth\"\n  ],\n  \"result\": {}\n}\n";
  // Three days left lies inside the last week, where the status rises from 1 to 3.
  const std::string critical = timestampIn(std::chrono::hours(24 * 3));
  // In the refused case the program's status 4 appears only in the text; the script's own status
  // is 3.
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
    // The whole log is compared, so the order counts: both certificates are looked at before the
    // push. The same three calls are expected in every case, so an expired or missing certificate
    // does not hold back the sync. The slash binds tighter than the plus, so each path is complete
    // before the strings are joined.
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
    // Whether the program is expected to run at all; a rejected setting has to stop the script
    // before the first call.
    bool calls;
  };
  // The certificates have 400 days left, so a warning period of 500 turns the quiet result into
  // status 1. That shows the older variable name is still honoured. Unusable settings give status
  // 2, apart from the certificate results.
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
    // The case's settings are added to the common ones, so the "defaults" case runs with nothing
    // but the enable switch and the program path.
    opts.env.insert(opts.env.end(), c.env.begin(), c.env.end());
    ProcResult r = testsupport::runProcess({tool("sh"), kPeriodic}, opts);
    EXPECT_EQ(r.status, c.wantStatus) << r.out << r.err;
    EXPECT_NE(r.out.find(c.wantText), std::string::npos) << r.out;
    // A run that stops at a bad setting leaves no log behind, and the empty text read here stands
    // for no calls.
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
  // Both the present and the older name of the switch are removed, so a value in the environment
  // of whoever runs the tests cannot turn the script on.
  opts.unset = {"daily_status_talvo_ha_enable", "daily_talvo_ha_enable"};
  ProcResult r = testsupport::runProcess({tool("sh"), kPeriodic}, opts);
  // Switched off, the script must succeed without a word, so that it adds nothing to the daily
  // report.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(testsupport::exists(dir / "calls"));
}

TEST(ShipContrib, InstallPlacesEverythingUnderThePrefix) {
  // The binary lives at <build>/src/talvo-ha.
  const std::string bin = testsupport::kTalvoBin;
  // The last "/src/" is the one to cut at, since the build directory may itself lie below a src
  // directory: /usr/src/talvo/build/src/talvo-ha gives /usr/src/talvo/build.
  const std::string build = bin.substr(0, bin.rfind("/src/"));
  TempDir prefix;
  // Giving the prefix at install time overrides the configured one, so the files land in the
  // temporary directory. It also means that the paths written into the scripts have to be worked
  // out during the install.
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
    // The masked mode is a bit value, not 1, so it is turned into a bool before it is compared.
    EXPECT_EQ(bool(testsupport::fileMode(path) & S_IXUSR), f.executable) << f.path;
  }
  // The scripts run the program where this install put it.
  for (const char* script : {"etc/rc.d/talvo_ha", "etc/periodic/daily/450.status-talvo-ha"}) {
    const std::string text = testsupport::readFile(prefix / script);
    // The closing brace belongs to a shell expansion with a default, so the installed path is a
    // default value that a setting can still replace.
    EXPECT_NE(text.find(prefix / "sbin/talvo-ha}"), std::string::npos) << script;
    EXPECT_EQ(text.find("@TALVO_HA_"), std::string::npos) << script;
    // Parsed again after substitution, since the installed text differs from the template checked
    // earlier.
    EXPECT_EQ(testsupport::runProcess({tool("sh"), "-n", prefix / script}).status, 0) << script;
  }
  // The sample must not land where an appliance keeps its live helper.
  EXPECT_FALSE(testsupport::exists(prefix / "pkg/talvo_ha_state.php"));
}

}  // namespace

namespace {

// Just enough of rc.subr(8) to run the script as FreeBSD's would: ${name}_program
// replaces command, ${name}_flags and then command_args follow it, ${name}_env
// goes through env(1), required_files and start_precmd guard the start, and
// extra_commands dispatch to ${cmd}_cmd.
constexpr const char* kRcSubr = R"SH(
checkyesno() { eval _v=\$$1; case $_v in [Yy][Ee][Ss]) return 0;; *) return 1;; esac; }
load_rc_config() { . "$RC_CONF"; }
run_rc_command() {
  eval _override=\$${name}_program; command=${_override:-$command}
  eval rc_flags=\$${name}_flags; eval _env=\$${name}_env
  case $1 in
  start)
    for _f in $required_files; do [ -r "$_f" ] || { echo "$_f is not readable."; return 1; }; done
    if [ -n "$start_precmd" ]; then eval "$start_precmd" || { echo "failed precmd routine for $name"; return 1; }; fi
    echo "Starting $name."
    eval "${_env:+env $_env }$command $rc_flags $command_args" ;;
  *) for _c in $extra_commands; do [ "$_c" = "$1" ] && { eval "\$${_c}_cmd"; return $?; }; done; return 1 ;;
  esac
}
)SH";

// Goes on behind the inserted text, so a replacement that contains the searched text is not
// replaced again: "a" to "aa" turns "a" into "aa" and stops. `from` must not be empty, because an
// empty string is found at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The script with the platform's fixed paths moved into `dir`.
std::string rcScriptIn(const TempDir& dir) {
  std::string text = testsupport::readFile(kRcScript);
  text = replaced(text, "/etc/rc.subr", dir / "rc.subr");
  text = replaced(text, "/usr/sbin/daemon", dir / "daemon");
  text = replaced(text, "/var/empty", dir / "empty");
  text = replaced(text, "/var/run/talvo_ha_serve.pid", dir / "serve.pid");
  testsupport::writeFile(dir / "rc.subr", kRcSubr);
  testsupport::writeFile(dir / "talvo_ha", text, 0755);
  // daemon(8): records its arguments, then runs what follows its options.
  testsupport::writeFile(dir / "daemon",
                         "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/daemon.args\"\n"
                         "while [ $# -gt 0 ]; do case $1 in -T|-o|-P|-p) shift 2;; -*) shift;; *) break;; esac; done\n"
                         "exec \"$@\"\n",
                         0755);
  // "pw usershow" fails, which tells the script that the user is missing, and other pw commands
  // succeed. The call is noted in "admin" one level up, in `dir` itself.
  testsupport::writeFile(dir / "bin/pw", "#!/bin/sh\necho \"pw $*\" >> \"$(dirname \"$0\")/../admin\"\n"
                                         "[ \"$1\" != usershow ]\n", 0755);
  // Notes its arguments and creates nothing, so the test needs no root rights to ask for a
  // directory owned by root.
  testsupport::writeFile(dir / "bin/install", "#!/bin/sh\necho \"install $*\" >> \"$(dirname \"$0\")/../admin\"\n", 0755);
  return dir / "talvo_ha";
}

ProcResult rcCommand(const TempDir& dir, const std::string& script, const std::string& command,
                     const std::string& rcConf) {
  testsupport::writeFile(dir / "rc.conf", rcConf);
  ProcOptions opts;
  opts.env = {{"RC_CONF", dir / "rc.conf"}, {"PATH", dir / "bin:/usr/bin:/bin"}};
  return testsupport::runProcess({tool("sh"), script, command}, opts);
}

TEST(ShipContrib, RcScriptHandsFlagsAndEnvironmentToTheProgramAndChecksFirst) {
  TempDir dir;
  const std::string script = rcScriptIn(dir);
  for (const char* f : {"id/node.crt", "id/node.key", "id/peer.crt", "ha.json"}) testsupport::writeFile(dir / f, "x");
  // Notes the configuration path, EXTRA and the arguments, so one line shows whether the
  // environment and the flags both arrived.
  testsupport::writeFile(dir / "prog", "#!/bin/sh\necho \"$TALVO_HA_CONFIG $EXTRA $*\" >> \"$(dirname \"$0\")/calls\"\n",
                         0755);
  const std::string conf = "talvo_ha_enable=YES\ntalvo_ha_program=" + dir / "prog" + "\ntalvo_ha_flags='--one two'\n" +
                           "talvo_ha_env='EXTRA=e1'\ntalvo_ha_config=" + dir / "ha.json" + "\ntalvo_ha_identity_dir=" +
                           dir / "id" + "\n";
  ProcResult r = rcCommand(dir, script, "start", conf);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The check runs first and without the flags; the served process gets them after its command.
  // EXTRA reaches both, so the check sees the same environment as the process it vouches for.
  EXPECT_EQ(testsupport::readFile(dir / "calls"),
            dir / "ha.json e1 serve --check\n" + dir / "ha.json e1 serve --one two\n");
  const std::string daemonArgs = testsupport::readFile(dir / "daemon.args");
  // Only the beginning is compared, because the program and its own arguments follow. The two pid
  // files differ: -P names the supervisor's and -p the child's, which is the one reload needs.
  EXPECT_TRUE(daemonArgs.starts_with("-f -S -T talvo-ha -o /var/log/talvo-ha-daemon.log -H -P /var/run/talvo_ha.pid -p " +
                                      dir / "serve.pid"))
      << daemonArgs;
  // The worker's user is created where it is missing, and its root.
  EXPECT_NE(testsupport::readFile(dir / "admin").find("pw useradd talvo -c talvo-ha worker -d " + dir / "empty"),
            std::string::npos);
  EXPECT_NE(testsupport::readFile(dir / "admin").find("install -d -o root -g wheel -m 0555 " + dir / "empty"),
            std::string::npos);

  // A missing peer certificate stops the start before anything runs.
  ::unlink((dir / "id/peer.crt").c_str());
  ::unlink((dir / "calls").c_str());
  // The call log was removed above, so a log found after this start would have to come from this
  // attempt.
  r = rcCommand(dir, script, "start", conf);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(dir / "id/peer.crt is not readable."), std::string::npos) << r.out;
  EXPECT_FALSE(testsupport::exists(dir / "calls"));
}

// reload checks first, then signals the serve process (daemon(8)'s child),
// never daemon(8) itself, which would only reopen its output file.
TEST(ShipContrib, RcReloadChecksThenSignalsTheServeProcess) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string script = rcScriptIn(dir);
  // Succeeds until a file named "broken" appears beside it, then prints a failing document and
  // exits with 3. The test can so change the result of the check without rewriting the program.
  testsupport::writeFile(dir / "prog",
                         "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                         "[ ! -e \"$(dirname \"$0\")/broken\" ] || { echo '{\"ok\": false}'; exit 3; }\n",
                         0755);
  const std::string conf = "talvo_ha_program=" + dir / "prog" + "\ntalvo_ha_config=" + dir / "ha.json" + "\n";
  // There is no pid file yet, so the reload must fail and say that the service is not running.
  ProcResult r = rcCommand(dir, script, "reload", conf);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("talvo_ha is not running."), std::string::npos) << r.out;

  // Stands for the serve process and writes a line for each HUP it handles. A shell runs a trap
  // after its current command ends, so the short sleep keeps the delay to about 50 ms.
  testsupport::Background serve({"/bin/sh", "-c", "trap 'echo hup >> " + dir / "hups" + "' HUP; while :; do sleep 0.05; done"});
  testsupport::writeFile(dir / "serve.pid", std::to_string(serve.pid()) + "\n");
  r = rcCommand(dir, script, "reload", conf);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Reloading talvo_ha."), std::string::npos) << r.out;
  // The signal is handled some time after the reload returns, so the result is waited for.
  // Comparing the whole file also shows that exactly one HUP was noted.
  EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::readFile(dir / "hups") == "hup\n"; }, 10s));
  // One line comes from the reload that found nothing running and one from this reload, so the
  // check runs before the pid file decides the outcome.
  EXPECT_EQ(testsupport::readFile(dir / "calls"), "serve --check\nserve --check\n");

  // A failing check prints its document and signals nothing.
  testsupport::writeFile(dir / "broken", "");
  r = rcCommand(dir, script, "reload", conf);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;
  // A signal that should not come cannot be waited for, so the test allows four of the shell's 50
  // ms rounds for a stray one to be written down.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testsupport::readFile(dir / "hups"), "hup\n");
}

TEST(ShipContrib, RcConfigtestFailsOnABrokenIdentity) {
  TempDir dir;
  const std::string script = rcScriptIn(dir);
  // Uses the real binary to make a complete identity, so the certificate overwritten below is the
  // one damaged part.
  ASSERT_EQ(testsupport::runTalvo({"cert-init", "--dir", dir / "id", "--address", "127.0.0.1"}, dir / "ha.json").status,
            0);
  const std::string conf = "talvo_ha_program=" + testsupport::kTalvoBin + "\ntalvo_ha_config=" + dir / "ha.json" + "\n";
  testsupport::writeFile(dir / "id/node.crt", "broken\n");
  ProcResult r = rcCommand(dir, script, "configtest", conf);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("cannot load node certificate: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Performing sanity check on talvo_ha configuration:"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The periodic script with /etc/defaults/periodic.conf moved into `dir`; the
// stand-in defines what periodic.conf(5) gives the scripts: the reading of
// /etc/periodic.conf (here `dir`/periodic.conf) and anticongestion, which
// notes its call where the stand-in program notes its own, so that the two
// are seen in order.
std::string periodicScriptIn(const TempDir& dir, const std::string& periodicConf) {
  testsupport::writeFile(dir / "defaults.periodic.conf",
                         "source_periodic_confs() { . \"" + dir / "periodic.conf" + "\"; }\n"
                         "anticongestion() { echo anticongestion >> \"" + dir / "calls" + "\"; }\n");
  testsupport::writeFile(dir / "periodic.conf", periodicConf);
  testsupport::writeFile(dir / "status-talvo-ha",
                         replaced(testsupport::readFile(kPeriodic), "/etc/defaults/periodic.conf",
                                  dir / "defaults.periodic.conf"),
                         0755);
  return dir / "status-talvo-ha";
}

// Nothing in the environment: every setting comes from periodic.conf, and a
// warning period longer than the certificate's life shows that it was read.
TEST(ShipContrib, PeriodicCheckTakesItsSettingsFromPeriodicConfAndSpreadsThePush) {
  // 400 days left would be quiet by default; the 500 days set in the file make it a warning.
  const std::string far = timestampIn(std::chrono::hours(24 * 400));
  const std::string syncOk = "{\n  \"ok\": true,\n  \"result\": {}\n}\n";
  struct Case {
    const char* name;
    const char* syncEnable;
    // What the log must hold after the two certificate calls and before the sync. Empty also means
    // that no sync is expected.
    std::string wantCallsAfterExpiry;
  };
  const Case cases[] = {
      {"sync enabled", "YES", "anticongestion\n"},
      {"sync disabled", "NO", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFakeProgram(dir / "talvo-ha", syncOk, 0, certDocument("identity", far), certDocument("peer", far));
    const std::string script = periodicScriptIn(
        dir, "daily_status_talvo_ha_enable=YES\n"
             "daily_status_talvo_ha_sync_enable=" + std::string(c.syncEnable) + "\n"
             "daily_status_talvo_ha_program=" + dir / "talvo-ha" + "\n"
             "daily_status_talvo_ha_config=" + dir / "ha.json" + "\n"
             "daily_status_talvo_ha_warn_days=500\n");
    ProcOptions opts;
    // Two prefixes with five settings make ten names to remove, so a value from the surrounding
    // environment cannot stand in for one from the file.
    for (const char* prefix : {"daily_status_talvo_ha_", "daily_talvo_ha_"})
      for (const char* setting : {"enable", "sync_enable", "program", "config", "warn_days"})
        opts.unset.push_back(std::string(prefix) + setting);
    ProcResult r = testsupport::runProcess({tool("sh"), script}, opts);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("node certificate expires at"), std::string::npos) << r.out;
    // The random delay belongs to the push: it comes directly before the sync, and with the push
    // switched off neither is expected.
    const std::string wantSync = c.wantCallsAfterExpiry.empty() ? "" : dir / "ha.json sync --if-changed\n";
    EXPECT_EQ(testsupport::readFile(dir / "calls"), dir / "ha.json cert-show\n" + dir / "ha.json peer-show\n" +
                                                        c.wantCallsAfterExpiry + wantSync);
  }
}

}  // namespace

namespace hardening {
namespace {

// newsyslog(8) for the audit log's entry (count 30, flags J N p): older
// files move up one, the previous .0 becomes .1 and is compressed, the live
// file becomes .0 and stays uncompressed, a new live file is made, and no
// signal is sent.
void rotateAuditLog(const std::string& log, int count) {
  // Works from the oldest file down so that each target name is free when it is needed: .2 moves
  // to .3 before .1 moves to .2. With a count of 30 the first step moves .29 over .30, which drops
  // the oldest. The function returns void because the ASSERT macros require it.
  for (int i = count - 1; i >= 1; --i) {
    const std::string from = log + "." + std::to_string(i) + ".bz2";
    if (testsupport::exists(from)) {
      ASSERT_EQ(::rename(from.c_str(), (log + "." + std::to_string(i + 1) + ".bz2").c_str()), 0);
    }
  }
  // An open descriptor follows a renamed file, so a writer may still add lines to .0 for a while.
  // Compressing it one rotation later gives the writer time to move to the new file. bzip2 then
  // replaces .1 with .1.bz2.
  if (testsupport::exists(log + ".0")) {
    ASSERT_EQ(::rename((log + ".0").c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(testsupport::runProcess({tool("bzip2"), log + ".1"}).status, 0);
  }
  if (testsupport::exists(log)) {
    ASSERT_EQ(::rename(log.c_str(), (log + ".0").c_str()), 0);
  }
  // Neither O_EXCL nor O_TRUNC is given: if the writer has already created the file since the
  // rename, it is opened as it is and its lines are kept.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

// Four clients send 100 bad requests each while the log is rotated under the running daemon.
// Rotation falls due at 40, 80 and so on up to 360 answers, which makes nine, well under the 30
// files kept, so no file is dropped and every line can be counted afterwards.
TEST(ShipContrib, AuditLogRotationLosesNoLine) {
  constexpr int kClients = 4;
  constexpr int kPerClient = 100;
  constexpr int kEvents = kClients * kPerClient;
  constexpr int kRotateEvery = 40;
  constexpr int kKept = 30;
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());

  // Every refused apply is one audit event; the rotations fall among them.
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < kPerClient; ++j) {
        auto c = Conn::unix(node.socketPath(), 5s);
        std::optional<Response> r;
        if (c) r = c->exchange(post("/v1/apply", "{not json"));
        // `refused` counts only replies with status 400, while `answered` also counts failed
        // attempts. The rotation loop waits on `answered`, so a lost connection cannot leave it
        // waiting forever.
        if (r && r->status == 400) ++refused;
        ++answered;
      }
    });
  }
  int rotations = 0;
  for (int next = kRotateEvery; next < kEvents; next += kRotateEvery) {
    while (answered < next) std::this_thread::sleep_for(1ms);
    // The clients are not paused, so writes can fall before, between and after the renames.
    rotateAuditLog(node.auditFile, kKept);
    ++rotations;
  }
  for (auto& t : clients) t.join();
  node.daemon().signal(SIGTERM);
  // The daemon must have exited before the files are read, or its last lines, the stop event among
  // them, could be missing.
  EXPECT_EQ(node.daemon().wait(10s), 0) << node.daemonErr();
  // Without this the count of error lines would have nothing firm to be compared with.
  ASSERT_EQ(refused, kEvents);

  std::vector<std::string> texts{testsupport::readFile(node.auditFile), testsupport::readFile(node.auditFile + ".0")};
  for (int i = 1; i <= kKept; ++i) {
    const std::string file = node.auditFile + "." + std::to_string(i) + ".bz2";
    // Gaps are passed over here; the count of files after the loop catches a missing one.
    if (!testsupport::exists(file)) continue;
    ProcResult r = testsupport::runProcess({tool("bzip2"), "-dc", file});
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    texts.push_back(r.out);
  }
  // Nine rotations leave the live file, .0 and .1 to .8 compressed, ten texts in total.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(rotations + 1)) << "every rotated file is kept";
  int errors = 0, starts = 0, stops = 0, others = 0;
  for (const std::string& text : texts) {
    // A record split across two files would leave the first without a final newline. An empty text
    // is allowed, since the newest file may not have been written to yet.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a file ends inside a line";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto record = ha::json::parse(line);
      ASSERT_TRUE(record.has_value()) << "torn audit line: " << line;
      // Audit records are compact JSON, with no space after the colon, unlike the indented
      // documents used elsewhere in these tests.
      if (line.find("\"event\":\"error\"") != std::string::npos) ++errors;
      else if (line.find("\"event\":\"start\"") != std::string::npos) ++starts;
      else if (line.find("\"event\":\"stop\"") != std::string::npos) ++stops;
      else ++others;
    }
  }
  EXPECT_EQ(errors, kEvents) << "one line per refused apply, across " << rotations << " rotations";
  EXPECT_GE(starts, 1);
  EXPECT_EQ(stops, 1);
  // Any other event would mean that the log holds lines this test does not account for.
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace hardening
