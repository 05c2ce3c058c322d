// The running daemon told to reload (SIGHUP), in both of its modes: new
// material for new connections, nothing dropped, a failed reload changes
// nothing, restart-only settings are named; and the audit events of its end
// and of refused TLS clients.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <thread>

#include "ha/loaded.h"
#include "hardening_node.h"

namespace hardening {
namespace {

// A test puts time back into lineOf and compares the result with raw, so the whole record is
// checked although its time can't be known beforehand.
struct AuditLine {
  std::string detail;
  std::string time;
  std::string raw;
};

// Reads the whole log anew on each call and returns the records of one event in file order. Lines
// that are not JSON objects are skipped. Callers poll this while the daemon runs and index the
// result by a count taken earlier, so the order must be kept.
std::vector<AuditLine> auditEvents(const std::string& path, std::string_view event) {
  std::vector<AuditLine> out;
  std::string text = testsupport::readFile(path);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without its newline may still be in the middle of being written; it is left for
    // the next call.
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    auto v = ha::json::parse(line);
    if (!v || !v->isObject() || ha::stringValue(&v->asObject(), "event") != event) continue;
    out.push_back({ha::stringValue(&v->asObject(), "detail"), ha::stringValue(&v->asObject(), "time"), line});
  }
  return out;
}

// The exact line the audit writes for an event.
std::string lineOf(std::string_view event, const std::string& detail, const std::string& time) {
  // Compared byte for byte with AuditLine::raw, so a member that the daemon adds or leaves out
  // shows up as a difference, not just a wrong value.
  return *ha::json::encode(ha::json::Value(ha::json::Object{
      {"detail", ha::json::Value(detail)}, {"event", ha::json::Value(event)}, {"time", ha::json::Value(time)}}));
}

// openssl turns the certificate into DER on its standard output and those bytes are hashed, so the
// expected fingerprint comes from the file on disk and not from anything the daemon reports.
std::string fingerprintOf(const std::string& certFile) {
  auto fp = testsupport::runProcess({"/usr/bin/openssl", "x509", "-in", certFile, "-outform", "DER"});
  return "sha256:" + ha::sha256Hex(fp.out);
}

// Another identity made as an operator makes one.
struct Identity {
  Identity() {
    testsupport::writeFile(dir / "installation.json", R"({"installation_id":"node-x"})");
    talvo({"cert-init", "--dir", dir / "id", "--address", "127.0.0.1"}, dir / "init.json", dir.path());
  }
  std::string cert() const { return dir / "id/node.crt"; }
  std::string key() const { return dir / "id/node.key"; }
  testsupport::TempDir dir;
};

// An empty run_as selects OneProcess; for Separated the setting stays as writeConfig left it.
enum class Mode { Separated, OneProcess };

class ReloadTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    // The enrolled certificate is a copy, as peer-import makes one.
    testsupport::writeFile(enrolled(), testsupport::readFile(node.peerCert()));
    // The configuration has to be on disk before edit, which parses the file, and edited before
    // the start, since run_as can't be changed by a reload.
    node.writeConfig();
    edit([&](ha::json::Object& o) {
      o["peer_cert_file"] = ha::json::Value(enrolled());
      if (GetParam() == Mode::OneProcess) o["run_as"] = ha::json::Value("");
    });
    ASSERT_NO_FATAL_FAILURE(node.start(false));
    // Tests begin only once the start event is in the log, so signals go to a daemon that has got
    // as far as auditing its start.
    ASSERT_TRUE(testsupport::waitFor([&] { return !auditEvents(node.auditFile, "start").empty(); }, 10s));
  }

  std::string enrolled() const { return node.path("peer.crt"); }

  // Changes the file only; the running daemon keeps its settings until reload is called. Members
  // that `change` doesn't touch are written back with their values. A failed assertion leaves this
  // function but not the calling test.
  void edit(const std::function<void(ha::json::Object&)>& change) {
    auto v = ha::json::parse(testsupport::readFile(node.configPath()));
    ASSERT_TRUE(v && v->isObject());
    change(v->asObject());
    testsupport::writeFile(node.configPath(), *ha::json::encode(*v, {.indent = 2}) + "\n", 0600);
  }

  // Sends SIGHUP and waits for the reload's audit line.
  AuditLine reload() {
    // Counted before the signal: the new line then has index `before`. With two reloads already
    // logged, the third is lines[2]. Counting after the signal could include the new line and wait
    // for one more that never comes.
    std::size_t before = auditEvents(node.auditFile, "reload").size();
    node.daemon().signal(SIGHUP);
    EXPECT_TRUE(testsupport::waitFor([&] { return auditEvents(node.auditFile, "reload").size() > before; }, 10s))
        << node.daemonErr();
    auto lines = auditEvents(node.auditFile, "reload");
    // On a timeout an empty AuditLine is returned, so the caller's comparison fails instead of
    // indexing past the end.
    return lines.size() > before ? lines[before] : AuditLine{};
  }

  // Asks over the Unix socket, as the TLS listener answers this path with 404. A failed
  // connection, another status and an undecodable body all give nullopt.
  std::optional<ha::LoadedAnswer> loaded() {
    auto conn = Conn::unix(node.socketPath());
    if (!conn) return std::nullopt;
    auto r = conn->exchange(get("/v1/loaded"));
    if (!r || r->status != 200) return std::nullopt;
    auto a = ha::decodeLoadedAnswer(r->body);
    return a ? std::optional(*a) : std::nullopt;
  }

  // Dials anew on each call, so the handshake is judged by the material loaded at that moment. A
  // refused handshake and a malformed answer both give false.
  bool healthyOverTls(const std::string& cert, const std::string& key) {
    auto ctx = clientContext(cert, key);
    auto conn = Conn::tls(node.port(), ctx.get());
    if (!conn) return false;
    auto r = conn->exchange(get("/v1/health"));
    return r && malformed(*r, "health").empty();
  }

  // The node's fingerprint is read from its own certificate file, which no test here replaces, so
  // only the peer's varies. Only a reload that succeeded has this text; a failed one starts with
  // "failed: ".
  std::string reloadedDetail(const std::string& peerCert) const {
    return "loaded " + node.configPath() + "; node certificate " + fingerprintOf(node.path("id/node.crt")) +
           ", peer certificate " + fingerprintOf(peerCert);
  }

  Node node;
};

TEST_P(ReloadTest, NewConnectionsUseTheReloadedPeerWhileOpenOnesGoOn) {
  auto before = loaded();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->peerFingerprint, fingerprintOf(node.peerCert()));
  EXPECT_EQ(before->nodeFingerprint, fingerprintOf(node.path("id/node.crt")));
  EXPECT_EQ(before->runAs, GetParam() == Mode::Separated ? "talvo" : "");
  // The material in use is for the node's own tools only.
  {
    // This is the enrolled peer, which gets /v1/health on the same listener, so the 404 is due to
    // the path and not to the certificate.
    auto ctx = clientContext(node.peerCert(), node.peerKey());
    auto conn = Conn::tls(node.port(), ctx.get());
    ASSERT_TRUE(conn);
    auto r = conn->exchange(get("/v1/loaded"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }

  auto oldCtx = clientContext(node.peerCert(), node.peerKey());
  auto open = Conn::tls(node.port(), oldCtx.get());
  ASSERT_TRUE(open);
  // In TLS 1.3 a client can finish connecting before the server has checked its certificate. An
  // answered request proves that the old peer was accepted before the reload; keep-alive leaves
  // the connection open for the request after it.
  ASSERT_TRUE(open->exchange(get("/v1/health", true)));

  // The peer rotated and was enrolled again, as peer-import writes it.
  Identity rotated;
  // Overwrites the enrolled copy, not node.peerCert(), which stays intact for the old client and
  // for its fingerprint.
  testsupport::writeFile(enrolled(), testsupport::readFile(rotated.cert()));
  auto line = reload();
  EXPECT_EQ(line.raw, lineOf("reload", reloadedDetail(rotated.cert()), line.time));
  EXPECT_NE(node.daemonErr().find("talvo-ha: reload: " + reloadedDetail(rotated.cert()) + "\n"), std::string::npos);

  // Both halves are needed: the new certificate is accepted and the old one no longer is, so the
  // reload replaces the peer instead of adding one.
  EXPECT_TRUE(healthyOverTls(rotated.cert(), rotated.key()));
  EXPECT_FALSE(healthyOverTls(node.peerCert(), node.peerKey()));
  // The connection made before the reload keeps its handshake.
  auto r = open->exchange(get("/v1/health", true));
  ASSERT_TRUE(r);
  EXPECT_EQ(malformed(*r, "health"), "");
  auto after = loaded();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->peerFingerprint, fingerprintOf(rotated.cert()));
}

TEST_P(ReloadTest, AFailedReloadKeepsWhatWasLoaded) {
  // Both texts are taken before the first damage and written back after each case, so that a case
  // fails for its own reason and not for what an earlier one left behind.
  const std::string cfgText = testsupport::readFile(node.configPath());
  const std::string peerText = testsupport::readFile(enrolled());
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<std::string()> why;
  } cases[] = {
      {"peer certificate not a certificate", [&] { testsupport::writeFile(enrolled(), "not a certificate\n"); },
       [&] { return "cannot load enrolled peer certificate: no certificate in " + enrolled(); }},
      {"key of another node",
       [&] { edit([&](ha::json::Object& o) { o["key_file"] = ha::json::Value(node.peerKey()); }); },
       [&] { return std::string("cannot load node certificate: tls: private key does not match public key"); }},
      {"configuration malformed", [&] { testsupport::writeFile(node.configPath(), "{\"listen_port\":", 0600); },
       [&] { return std::string("malformed HA configuration: "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto line = reload();
    // Only the beginning is compared, because for the malformed configuration the parser's own
    // words follow the given reason.
    EXPECT_TRUE(line.detail.starts_with("failed: " + c.why())) << line.detail;
    EXPECT_TRUE(line.detail.ends_with("; still serving with the configuration and certificates loaded before"))
        << line.detail;
    EXPECT_NE(node.daemonErr().find("talvo-ha: reload: " + line.detail + "\n"), std::string::npos);
    // The files on disk are still damaged at this point, so this answer comes from what the daemon
    // keeps in memory.
    EXPECT_TRUE(healthyOverTls(node.peerCert(), node.peerKey()));
    auto now = loaded();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->peerFingerprint, fingerprintOf(node.peerCert()));
    testsupport::writeFile(node.configPath(), cfgText, 0600);
    testsupport::writeFile(enrolled(), peerText);
  }
  // Mended, the next reload takes the files again.
  EXPECT_EQ(reload().detail, reloadedDetail(node.peerCert()));
  EXPECT_TRUE(node.running());
}

TEST_P(ReloadTest, SettingsBoundAtStartNeedARestart) {
  const int otherPort = testsupport::freePort();
  const std::string otherSocket = node.path("run/other.sock");
  edit([&](ha::json::Object& o) {
    o["listen_port"] = ha::json::Value(static_cast<std::int64_t>(otherPort));
    o["socket_path"] = ha::json::Value(otherSocket);
    // Set to the other mode's value, so that run_as is a real change in both runs of the test and
    // has to be named.
    o["run_as"] = ha::json::Value(GetParam() == Mode::Separated ? "" : "talvo");
    o["sync_role"] = ha::json::Value("secondary");
  });
  auto line = reload();
  // The line still begins like that of a successful reload: settings that need a restart don't
  // make it fail. sync_role was changed too but must not be listed.
  EXPECT_EQ(line.detail, reloadedDetail(node.peerCert()) +
                             "; restart needed: listen_port, socket_path, run_as keep their running values until "
                             "the daemon is restarted");
  // Still where it started; the role, which needs no restart, is taken over.
  EXPECT_TRUE(healthyOverTls(node.peerCert(), node.peerKey()));
  EXPECT_FALSE(testsupport::canConnectTcp("127.0.0.1", otherPort));
  EXPECT_FALSE(testsupport::exists(otherSocket));
  auto now = loaded();
  ASSERT_TRUE(now);
  // The answer gives the values in use, not those in the file: socket and port are the old ones,
  // while the role below is the new one.
  EXPECT_EQ(now->socketPath, node.socketPath());
  EXPECT_EQ(now->listen, "127.0.0.1:" + std::to_string(node.port()));
  EXPECT_EQ(now->syncRole, "secondary");
}

// Clients on both listeners keep going through 100 reloads: every connection
// is accepted and every request answered.
TEST_P(ReloadTest, HundredReloadsUnderLoadLoseNothing) {
  constexpr int kClients = 8;
  constexpr int kReloads = 100;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<long> answered{0};
  auto ctx = clientContext(node.peerCert(), node.peerKey());
  // Clients 0 and 4 use TLS and keep their connection, 2 and 6 use TLS with a new connection per
  // request, and the odd ones do the same over the socket. A client stops at its first failure, so
  // `failures` holds at most one entry for each.
  auto client = [&](int id) {
    const bool overTls = id % 2 == 0;
    const bool keepAlive = id % 4 == 0;
    std::optional<Conn> conn;
    // Checked between requests only, so a request already sent is waited for and judged even when
    // the reloads are over.
    while (!done) {
      if (!conn) conn = overTls ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
      if (!conn) {
        std::lock_guard lock(mu);
        failures.push_back(std::string("connection refused over ") + (overTls ? "TLS" : "the socket"));
        return;
      }
      // One client runs the helper; the others keep the listeners busy.
      const bool state = id == 1;
      auto r = conn->exchange(get(state ? "/v1/state" : "/v1/health", keepAlive));
      if (!r || !malformed(*r, state ? "state" : "health").empty()) {
        std::lock_guard lock(mu);
        failures.push_back(std::string("request lost over ") + (overTls ? "TLS" : "the socket"));
        return;
      }
      ++answered;
      // Dropping the connection makes the next round dial again, which puts new handshakes and
      // accepts in the midst of the reloads.
      if (!keepAlive) conn.reset();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  // Worked out once, as each call runs openssl twice and neither certificate changes during the
  // test.
  const std::string detail = reloadedDetail(node.peerCert());
  int reloads = 0;
  // `reloads` counts the rounds that passed both checks: if the 37th goes wrong the loop ends with
  // 36, and the comparison with kReloads below fails.
  for (; reloads < kReloads; ++reloads) {
    if (reload().detail != detail) break;
    std::lock_guard lock(mu);
    if (!failures.empty()) break;
  }
  // No ASSERT may stand between starting the threads and joining them: it would return with
  // joinable threads, whose destructors end the process. After the joins `failures` can be read
  // without the lock.
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(reloads, kReloads);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(answered.load(), kClients);
  EXPECT_TRUE(node.running());
}

TEST_P(ReloadTest, AnOrderlyStopIsAudited) {
  node.daemon().signal(SIGTERM);
  EXPECT_EQ(node.daemon().wait(15s), 0) << node.daemonErr();
  // Read after the daemon has ended, so the log is complete. Exactly one line is expected in both
  // modes, although two processes stop in the separated one.
  auto lines = auditEvents(node.auditFile, "stop");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].raw, lineOf("stop", "stopped on SIGTERM", lines[0].time));
}

// A flood of handshakes with a certificate that is not the enrolled one:
// each refusal is on standard error, but the audit log takes only the first
// few of every minute.
// One refused handshake with `ctx`; the client's port.
int refusedHandshake(int port, SSL_CTX* ctx) {
  int fd = dialTcp(port);
  if (fd < 0) return -1;
  // The client's own port is how a test finds this connection in the daemon's lines, so it is read
  // while the socket is still open.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Keeps a server that neither answers nor closes from blocking the test for good.
  setTimeouts(fd, 10s);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // TLS 1.3 reports the server's refusal at the first read.
  if (SSL_connect(ssl) == 1) {
    char c;
    EXPECT_LE(SSL_read(ssl, &c, 1), 0);
  }
  // SSL_set_fd doesn't hand over ownership of the descriptor, so it is closed separately
  // afterwards.
  SSL_free(ssl);
  ::close(fd);
  // The refusal leaves entries in this thread's OpenSSL error queue, which could be taken for
  // errors of a later connection.
  ERR_clear_error();
  return ntohs(sa.sin_port);
}

// A flood of handshakes with a certificate that is not the enrolled one:
// each refusal is on standard error, but the audit log takes only the first
// few of every minute. Connections that never speak TLS (port probes) are
// not refused clients.
TEST_P(ReloadTest, RefusedTlsClientsAreAuditedWithinARateLimit) {
  constexpr int kFlood = 40;
  constexpr std::size_t kRecordedPerMinute = 10;
  // A connection that closes without a handshake. If it were audited as refused, it would be the
  // first line and the check of lines[0] would fail.
  ASSERT_TRUE(testsupport::canConnectTcp("127.0.0.1", node.port()));
  std::shared_ptr<SSL_CTX> anonymous(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(anonymous.get(), SSL_VERIFY_NONE, nullptr);
  // The client without a certificate goes first, so ports[0] belongs to it and the rest to the
  // stranger: 41 refusals in all, of which one and nine are expected in the log.
  std::vector<int> ports{refusedHandshake(node.port(), anonymous.get())};
  Identity stranger;
  auto ctx = clientContext(stranger.cert(), stranger.key());
  for (int i = 0; i < kFlood; ++i) ports.push_back(refusedHandshake(node.port(), ctx.get()));

  ASSERT_TRUE(testsupport::waitFor(
      [&] { return auditEvents(node.auditFile, "tls_refused").size() >= kRecordedPerMinute; }, 10s));
  // Waits until all 41 refusals are on standard error before the audit lines are counted, so an
  // eleventh has had its chance to appear. At least, not exactly, as the probe above may add a
  // handshake line of its own.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::string err = node.daemonErr();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = err.find("http: TLS handshake error", at)) != std::string::npos; ++at) ++n;
        return n >= ports.size();
      },
      10s));
  auto lines = auditEvents(node.auditFile, "tls_refused");
  ASSERT_EQ(lines.size(), kRecordedPerMinute);
  EXPECT_TRUE(lines[0].detail.starts_with("from=127.0.0.1:" + std::to_string(ports[0]) + " fingerprint=none reason="))
      << lines[0].detail;
  // The handshakes were made one after another, so line i belongs to ports[i] and the recorded
  // ones are the earliest.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].raw, lineOf("tls_refused",
                                   "from=127.0.0.1:" + std::to_string(ports[i]) + " fingerprint=" +
                                       fingerprintOf(stranger.cert()) +
                                       " reason=peer certificate is not the enrolled certificate",
                                   lines[i].time));
}

// The name function gives readable suffixes such as /Separated in place of an index; gtest accepts
// only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(BothModes, ReloadTest, ::testing::Values(Mode::Separated, Mode::OneProcess),
                         [](const auto& info) { return info.param == Mode::Separated ? "Separated" : "OneProcess"; });

}  // namespace
}  // namespace hardening
