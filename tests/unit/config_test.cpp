/*
 * Checks how the HA configuration travels between disk and memory, and how a node finds its
 * identity. The load tests write a JSON text into a temporary directory, load it, and compare the
 * result with the defaults plus the row's own change, or examine the error's text, cause and
 * position. The save tests compare exact bytes and file modes, and several load the file again to
 * show that writer and reader agree. Settings left at certain defaults are omitted from the file,
 * so those round trips also depend on the loader restoring them.
 */
#include "ha/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ha/fs.h"
#include "support/support.h"

namespace {

using testsupport::TempDir;

// Holds a umask for one scope. The system call returns the previous mask while setting the new
// one, so a single call both installs and saves. The mask belongs to the whole process, and
// restoring it in the destructor covers a test that leaves early through a failed ASSERT.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The exact bytes of a saved default record, final newline included. `enrolled_at`, `run_as` and
// the two history members are absent because they are written only when they differ from their
// defaults.
const char kDefaultFile[] =
    "{\n"
    "  \"listen_address\": \"\",\n"
    "  \"listen_port\": 7443,\n"
    "  \"cert_file\": \"/var/db/talvo/ha/node.crt\",\n"
    "  \"key_file\": \"/var/db/talvo/ha/node.key\",\n"
    "  \"peer_cert_file\": \"/var/db/talvo/ha/peer.crt\",\n"
    "  \"peer_address\": \"\",\n"
    "  \"peer_fingerprint\": \"\",\n"
    "  \"state_file\": \"/var/db/talvo/ha-state.json\",\n"
    "  \"nonce_file\": \"/var/db/talvo/ha-nonces.json\",\n"
    "  \"audit_file\": \"/var/log/talvo-ha.log\",\n"
    "  \"socket_path\": \"/var/run/talvo-ha.sock\",\n"
    "  \"php_helper\": \"/usr/local/pkg/talvo_ha_state.php\",\n"
    "  \"allow_domain_change\": false\n"
    "}\n";

// Uses EXPECT throughout, so one run reports every differing member instead of stopping at the
// first. `run_as` and the history members are compared in their own save tests, not here.
void expectSameConfig(const ha::Config& got, const ha::Config& want) {
  EXPECT_EQ(got.listenAddress, want.listenAddress);
  EXPECT_EQ(got.listenPort, want.listenPort);
  EXPECT_EQ(got.certFile, want.certFile);
  EXPECT_EQ(got.keyFile, want.keyFile);
  EXPECT_EQ(got.peerCertFile, want.peerCertFile);
  EXPECT_EQ(got.peerAddress, want.peerAddress);
  EXPECT_EQ(got.peerFingerprint, want.peerFingerprint);
  EXPECT_EQ(got.stateFile, want.stateFile);
  EXPECT_EQ(got.nonceFile, want.nonceFile);
  EXPECT_EQ(got.auditFile, want.auditFile);
  EXPECT_EQ(got.socketPath, want.socketPath);
  EXPECT_EQ(got.phpHelper, want.phpHelper);
  EXPECT_EQ(got.allowDomainChange, want.allowDomainChange);
  EXPECT_EQ(got.enrolledAt, want.enrolledAt);
}

// Each row states only its difference from the defaults. Port 0 and emptied paths are replaced by
// the default, but -1 and 70000 are kept as written, so a successful load does not tell a caller
// that the port is in range.
TEST(ConfigLoad, DecodesOntoDefaults) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(ha::Config&)> change;  // applied to the defaults to give the expected record
  } cases[] = {
      {"empty object", "{}", [](ha::Config&) {}},
      {"only null", " null \n", [](ha::Config&) {}},
      {"port 0 restored", R"({"listen_port":0})", [](ha::Config&) {}},
      {"negative port kept", R"({"listen_port":-1})", [](ha::Config& c) { c.listenPort = -1; }},
      {"too large port kept", R"({"listen_port":70000})", [](ha::Config& c) { c.listenPort = 70000; }},
      {"emptied paths restored",
       R"({"cert_file":"","key_file":"","peer_cert_file":"","state_file":"","nonce_file":"","audit_file":"","socket_path":"","php_helper":""})",
       [](ha::Config&) {}},
      {"every member set",
       R"({"listen_address":"0.0.0.0","listen_port":8443,"cert_file":"c","key_file":"k","peer_cert_file":"/p/peer.crt",
           "peer_address":"10.0.0.2:7443","peer_fingerprint":"sha256:ab","state_file":"s","nonce_file":"n",
           "audit_file":"a","socket_path":"/tmp/s.sock","php_helper":"h.php","allow_domain_change":true,
           "enrolled_at":"2025-03-01T14:05:09Z"})",
       [](ha::Config& c) {
         c.listenAddress = "0.0.0.0";
         c.listenPort = 8443;
         c.certFile = "c";
         c.keyFile = "k";
         c.peerCertFile = "/p/peer.crt";
         c.peerAddress = "10.0.0.2:7443";
         c.peerFingerprint = "sha256:ab";
         c.stateFile = "s";
         c.nonceFile = "n";
         c.auditFile = "a";
         c.socketPath = "/tmp/s.sock";
         c.phpHelper = "h.php";
         c.allowDomainChange = true;
         c.enrolledAt = "2025-03-01T14:05:09Z";
       }},
      {"member in another letter case", R"({"LISTEN_PORT":8443,"Peer_Address":"x:1"})",
       [](ha::Config& c) {
         // Member names match whatever their letter case, so both spellings reach the usual
         // settings.
         c.listenPort = 8443;
         c.peerAddress = "x:1";
       }},
      {"unknown members ignored", R"({"bogus":[1,{"a":null}],"listen-port":1,"listen_port":9})",
       [](ha::Config& c) { c.listenPort = 9; }},
      {"later duplicate wins", R"({"listen_port":1,"listen_port":2})", [](ha::Config& c) { c.listenPort = 2; }},
      {"null leaves the default", R"({"listen_port":null,"cert_file":null,"allow_domain_change":null})",
       [](ha::Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::writeFile(dir / "ha.json", c.file);
    auto got = ha::loadConfig(dir / "ha.json");
    ASSERT_TRUE(got) << got.error().text();
    ha::Config want = ha::defaultConfig();
    c.change(want);
    expectSameConfig(*got, want);
  }
}

TEST(ConfigLoad, MalformedFilesAreRefused) {
  // Anything but one object is refused, including text after it; a lone null is the exception,
  // accepted in the table above. `1e3` is refused although it equals 1000, because an integer
  // setting takes neither a fraction nor an exponent.
  const char* files[] = {
      "",
      "   \n",
      "[]",
      R"([{"listen_port":1}])",
      R"({} x)",
      R"({}{})",
      R"({"listen_port":"7443"})",
      R"({"listen_port":1.5})",
      R"({"listen_port":1e3})",
      R"({"allow_domain_change":"yes"})",
      R"({"cert_file":5})",
      R"({"listen_port":1)",
      "7443",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TempDir dir;
    testsupport::writeFile(dir / "ha.json", file);
    auto got = ha::loadConfig(dir / "ha.json");
    ASSERT_FALSE(got);
    const std::string prefix = "malformed HA configuration: ";
    EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
    ASSERT_NE(got.error().cause(), nullptr);
    // The full text is the prefix followed by the cause's own text, so a caller can show the cause
    // alone without losing detail.
    EXPECT_EQ(prefix + got.error().cause()->text(), got.error().text());
  }
}

// Where the decoding stopped, for the operator's hint: lines from 1, columns
// in characters (a two-byte é counts once).
TEST(ConfigLoad, MalformedFilesSayWhere) {
  // A wrong type is reported where the value starts: on the second line of the third row, two
  // blanks, the 13 characters of the quoted name, a colon and a blank put the opening quote in
  // column 18. Text that ends too early is reported one past its last character, so the five
  // characters of the last row give column 6.
  const struct {
    const char* file;
    std::size_t line, column;
  } cases[] = {
      {"", 1, 1},
      {R"({"a" 1})", 1, 6},
      {"{\n  \"listen_port\": \"x\"\n}", 2, 18},
      {"{\"a\":1,}", 1, 8},
      {"{\"\xC3\xA9\": 1 x}", 1, 9},
      {"{\"listen_port\": 1}\n\n  x", 3, 3},
      {"{\"a\":", 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    testsupport::writeFile(dir / "ha.json", c.file);
    auto got = ha::loadConfig(dir / "ha.json");
    ASSERT_FALSE(got);
    const auto* at = got.error().fact<ha::ConfigPosition>();
    ASSERT_NE(at, nullptr) << got.error().text();
    EXPECT_EQ(at->path, dir / "ha.json");
    EXPECT_EQ(at->line, c.line);
    EXPECT_EQ(at->column, c.column);
  }
}

// Members no setting reads, with the known name they most likely mistype;
// letter case does not make a member unknown (it is read, as it always was).
TEST(ConfigLoad, UnknownMembersWithTheClosestKnownName) {
  // Unknown members do not fail the load; they are returned beside the configuration for the
  // caller to report.
  TempDir dir;
  testsupport::writeFile(dir / "ha.json",
                         R"({"socket_pth": "/x", "Listen_Port": 7444, "peer_adress": "", "runas": "x", "zzz": 1,
                             "nonce_fil": {"nested": [1]}, "certfile_extra_long_name": 1, "listen_port": 7445})");
  auto got = ha::loadConfigFile(dir / "ha.json");
  ASSERT_TRUE(got) << got.error().text();
  // `Listen_Port` and `listen_port` name the same setting, so they act as duplicates and the later
  // 7445 replaces 7444.
  EXPECT_EQ(got->config.listenPort, 7445);
  // A suggestion is only a hint: the value given under the mistyped name is not applied.
  EXPECT_EQ(got->config.socketPath, ha::defaultConfig().socketPath);
  std::vector<std::string> described;
  for (const auto& m : got->unknown) described.push_back(ha::describe(m));
  // The order is that of the file. `zzz` and the long name are not close enough to a known name to
  // earn a suggestion, and the member nested under `nonce_fil` is not reported separately.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "socket_pth: unknown member; did you mean socket_path?",
                           "peer_adress: unknown member; did you mean peer_address?",
                           "runas: unknown member; did you mean run_as?",
                           "zzz: unknown member",
                           "nonce_fil: unknown member; did you mean nonce_file?",
                           "certfile_extra_long_name: unknown member",
                       }));
  testsupport::writeFile(dir / "ha.json", R"({"listen_port": 7445})");
  EXPECT_TRUE(ha::loadConfigFile(dir / "ha.json")->unknown.empty());
}

// Two different steps fail here. A missing file fails at open, whereas a directory can be opened
// and fails only at the read, as the two texts show. The not-found test still works through the
// added prefix, so a caller can tell an absent configuration from an unreadable one.
TEST(ConfigLoad, UnreadableFileKeepsTheCause) {
  TempDir dir;
  auto got = ha::loadConfig(dir / "missing.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot read HA configuration: open " + (dir / "missing.json") + ": no such file or directory");
  EXPECT_TRUE(got.error().isNotFound());

  auto isDir = ha::loadConfig(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "cannot read HA configuration: read " + dir.path() + ": is a directory");
  EXPECT_FALSE(isDir.error().isNotFound());
}

TEST(ConfigLoad, EmptyPathMeansTheDefaultPath) {
  // The default path is absolute and lies outside the temporary directory, so a real file there
  // would change the outcome.
  if (ha::pathExists("/usr/local/etc/talvo/ha.json")) GTEST_SKIP() << "this machine has a real configuration";
  auto got = ha::loadConfig("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot read HA configuration: open /usr/local/etc/talvo/ha.json: no such file or directory");
}

TEST(ConfigSave, DefaultRecordBytesAndMode) {
  TempDir dir;
  // With this mask a newly created file gets no permission bits at all, so the 0600 expected below
  // cannot come from the creation mode alone. The guard is declared after the directory object and
  // is therefore undone before that object is destroyed.
  UmaskGuard umask(0777);  // a hostile umask must not decide the file's rights
  const std::string path = dir / "etc/talvo/ha.json";
  ASSERT_TRUE(ha::defaultConfig().save(path));
  EXPECT_EQ(testsupport::readFile(path), kDefaultFile);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  // The temporary sibling must be gone once a save has succeeded.
  EXPECT_FALSE(testsupport::exists(path + ".tmp"));
}

TEST(ConfigSave, ParentDirectoriesAre0750) {
  TempDir dir;
  // This mask leaves 0750 untouched but would turn 0777 into 0755, so the modes below show what
  // the save asked for at both new levels.
  UmaskGuard umask(022);
  ASSERT_TRUE(ha::defaultConfig().save(dir / "a/b/ha.json"));
  EXPECT_EQ(testsupport::fileMode(dir / "a"), 0750u);
  EXPECT_EQ(testsupport::fileMode(dir / "a/b"), 0750u);
}

TEST(ConfigSave, RoundTripWithEnrolmentAndEscapedText) {
  TempDir dir;
  const std::string path = dir / "ha.json";
  // Starts from an existing file with wider rights, so the save has to replace the content and
  // also narrow the mode to 0600.
  testsupport::writeFile(path, "old content that is longer than nothing", 0644);

  ha::Config c = ha::defaultConfig();
  c.listenAddress = "::";
  // An out-of-range port is saved as it stands and must survive the reload; 0 would come back as
  // 7443.
  c.listenPort = -1;
  c.peerAddress = "peer<&>:7443";
  c.peerFingerprint = "sha256:\"quoted\"";
  c.allowDomainChange = true;
  c.enrolledAt = "2025-03-01T14:05:09Z";
  ASSERT_TRUE(c.save(path));

  const std::string text = testsupport::readFile(path);
  EXPECT_NE(text.find("\"peer_address\": \"peer\\u003c\\u0026\\u003e:7443\",\n"), std::string::npos) << text;
  const std::string tail = "  \"allow_domain_change\": true,\n  \"enrolled_at\": \"2025-03-01T14:05:09Z\"\n}\n";
  // The sizes are unsigned, so a shorter text would make the subtraction below wrap around.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);

  auto back = ha::loadConfig(path);
  ASSERT_TRUE(back) << back.error().text();
  expectSameConfig(*back, c);
}

// An absent `run_as` loads as `talvo`, so the empty choice has to be written out explicitly or the
// reload would undo it. All rows share one path, so the last save also has to replace a longer
// file with a shorter one.
TEST(ConfigSave, RunAsIsWrittenOnlyWhenNotTheDefault) {
  TempDir dir;
  const std::string path = dir / "ha.json";
  struct Case {
    const char* runAs;
    const char* tail;  // how the file ends
  } cases[] = {
      {"talvo", "  \"allow_domain_change\": false\n}\n"},
      {"nobody", "  \"allow_domain_change\": false,\n  \"run_as\": \"nobody\"\n}\n"},
      // Empty is the operator's choice of one process, not a default to restore.
      {"", "  \"allow_domain_change\": false,\n  \"run_as\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runAs);
    ha::Config cfg = ha::defaultConfig();
    cfg.runAs = c.runAs;
    ASSERT_TRUE(cfg.save(path));
    EXPECT_TRUE(testsupport::readFile(path).ends_with(c.tail)) << testsupport::readFile(path);
    auto back = ha::loadConfig(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->runAs, c.runAs);
  }
}

TEST(ConfigSave, HistoryMembersAreWrittenOnlyWhenNotTheDefault) {
  TempDir dir;
  const std::string path = dir / "ha.json";
  struct Case {
    const char* historyDir;
    std::int64_t keep;
    const char* tail;
    // Kept apart from `keep` because zero does not survive the round trip: it is written as 0 and
    // loaded as 50.
    std::int64_t keepLoaded;
  } cases[] = {
      {"", 50, "  \"allow_domain_change\": false\n}\n", 50},
      {"/srv/h", 50, "  \"allow_domain_change\": false,\n  \"history_dir\": \"/srv/h\"\n}\n", 50},
      {"", 5, "  \"allow_domain_change\": false,\n  \"history_keep\": 5\n}\n", 5},
      // A history that keeps nothing is no history: the default comes back.
      {"", 0, "  \"allow_domain_change\": false,\n  \"history_keep\": 0\n}\n", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    ha::Config cfg = ha::defaultConfig();
    cfg.historyDir = c.historyDir;
    cfg.historyKeep = c.keep;
    ASSERT_TRUE(cfg.save(path));
    EXPECT_TRUE(testsupport::readFile(path).ends_with(c.tail)) << testsupport::readFile(path);
    auto back = ha::loadConfig(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->historyDir, c.historyDir);
    EXPECT_EQ(back->historyKeep, c.keepLoaded);
  }
}

TEST(ConfigSave, ErrorsComeBackUnprefixed) {
  TempDir dir;
  testsupport::writeFile(dir / "file", "x");
  auto st = ha::defaultConfig().save(dir / "file/ha.json");
  ASSERT_FALSE(st);
  // The parent is a regular file, so creating the directory fails. Unlike a load error, this text
  // has no configuration prefix, which leaves the context to the caller.
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "file") + ": not a directory");
}

// An empty host means loopback, not all interfaces. A host containing a colon is put in brackets
// even if it already has them, and blanks and odd ports pass through unchanged, so the result is a
// plain join and not a validated address.
TEST(ConfigListenAddr, Table) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* want;
  } cases[] = {
      {"", 7443, "127.0.0.1:7443"},
      {"0.0.0.0", 7443, "0.0.0.0:7443"},
      {"::", 7443, "[::]:7443"},
      {"[::1]", 7443, "[[::1]]:7443"},
      {"fd00::1", 1, "[fd00::1]:1"},
      {"node.example", -1, "node.example:-1"},
      {" 10.0.0.1 ", 70000, " 10.0.0.1 :70000"},
  };
  for (const auto& c : cases) {
    ha::Config cfg = ha::defaultConfig();
    cfg.listenAddress = c.host;
    cfg.listenPort = c.port;
    EXPECT_EQ(cfg.listenAddr(), c.want) << "host \"" << c.host << "\"";
  }
}

TEST(NodeIdentity, InstallationIdElseHostName) {
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // cut off. The call must come before the table, whose rows copy the name into their expected
  // values.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  testsupport::TempDir tmp;
  struct Case {
    const char* name;
    const char* record;  // nullptr: no file
    std::string want;
  } cases[] = {
      {"installation id, blanks kept", R"({"installation_id":"  inst-1 ","other":3})", "  inst-1 "},
      {"member name without letter case", R"({"Installation_ID":"inst-2"})", "inst-2"},
      {"empty id", R"({"installation_id":""})", host},
      {"missing id", R"({"other":"x"})", host},
      {"not a text", R"({"installation_id":42})", host},
      {"not JSON", "installation_id=inst", host},
      {"trailing garbage", R"({"installation_id":"inst-3"} x)", host},
      {"no file", nullptr, host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so the earlier file is removed first; otherwise the last row would
    // read its predecessor's record instead of finding none. A bad record raises no error and
    // simply falls back to the host name.
    std::string path = tmp / "installation.json";
    ::unlink(path.c_str());
    if (c.record) testsupport::writeFile(path, c.record);
    EXPECT_EQ(ha::nodeIdentity(path), c.want);
  }
}

}  // namespace
