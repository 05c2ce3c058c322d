// The daemon in process, driven by real clients: curl over the TLS listener
// and the Unix socket, and a PHP helper run by the interpreter of the test build.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "../unit/tls_fixture.h"
#include "ha/config.h"
#include "ha/server.h"
#include "ha/types.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

// Status 0 means that no HTTP answer was found, as after a refused handshake; curlStatus and err
// then tell how curl itself ended.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int curlStatus = -1;
  std::string err;
};

// `curl -i` output; interim 1xx answers are skipped.
Reply parseCurl(const testsupport::ProcResult& r) {
  Reply out;
  out.curlStatus = r.status;
  out.err = r.err;
  std::string_view rest = r.out;
  // Each turn takes one header block off the front. For "100 Continue" followed by "200 OK" the
  // first turn sets 100 and goes on, the second sets 200 and leaves the loop, so a body that
  // itself begins with "HTTP/" is not taken for another answer.
  while (rest.starts_with("HTTP/")) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    auto sp = head.find(' ');
    // The three characters after the first space, "200" in "HTTP/1.1 200 OK".
    out.status = std::stoi(std::string(head.substr(sp + 1, 3)));
    if (out.status >= 200) {
      out.headers.clear();
      // `pos` stands on the line break before a header line, which skips the status line. The
      // closing blank line was cut off with `end`, so the last header has no break after it and
      // takes the rest of the block.
      std::size_t pos = head.find("\r\n");
      while (pos != std::string_view::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
        auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(c));
        // Counts on a colon and one space after the name. A header that is repeated keeps its last
        // value.
        out.headers[name] = std::string(line.substr(colon + 2));
        pos = next;
      }
      break;
    }
  }
  // Whatever follows the first final answer, including a second answer when curl was given two
  // URLs.
  out.body = std::string(rest);
  return out;
}

// The order of the members matters: makeConfig runs as an initialiser and reads tmp, a and b, so
// these come before cfg. Node a is the daemon's identity, b its enrolled peer, and other is known
// to neither.
class DaemonTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  tlsfixture::Node a = tlsfixture::makeNode(tmp / "a", "node-a");
  tlsfixture::Node b = tlsfixture::makeNode(tmp / "b", "node-b");
  tlsfixture::Node other = tlsfixture::makeNode(tmp / "c", "node-c");
  ha::Config cfg = makeConfig();
  std::string nodeID = ha::nodeIdentity();
  ha::StopSource stop;
  std::thread thread;
  std::atomic<bool> returned{false};
  // Written by the serving thread without a lock. It may be read only after `returned` is seen
  // true or the thread has been joined.
  std::optional<ha::Status> result;

  ha::Config makeConfig() {
    ha::Config c = ha::defaultConfig();
    c.listenAddress = "127.0.0.1";
    c.listenPort = testsupport::freePort();
    c.certFile = a.cert;
    c.keyFile = a.key;
    c.peerCertFile = b.cert;
    c.nonceFile = tmp / "db/nonces.json";
    c.auditFile = tmp / "audit.log";
    // Neither directory above the socket exists yet, so each start also has to create them.
    c.socketPath = tmp / "run/ha/ha.sock";
    c.phpHelper = tmp / "helper.php";
    // Each test gets its own copy of the helper beside the files that steer it (out-, fail- and
    // sleep-) and those it leaves (in-). The unique path also lets a test look for its helpers in
    // the process list.
    writeFile(c.phpHelper, readFile(testsupport::kSourceDir + "/tests/e2e/helpers/server_helper.php"));
    return c;
  }

  // Returns once the daemon answers, not merely once its listeners accept:
  // they accept before the worker is forked, and a fork keeps every
  // descriptor, close-on-exec or not. A child the test started in between
  // would leave its output pipes open in the worker, and the test would wait
  // for that output until the worker ends.
  void start() {
    // `result` is stored before `returned` is set, so whoever sees the flag can read the outcome.
    thread = std::thread([this] {
      result = ha::serve(stop.token(), cfg, ha::systemClock());
      returned = true;
    });
    // `returned` ends the wait at once when serve gives up early, so a failed start shows its own
    // error below and not just a timeout.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return returned || (testsupport::canConnectTcp("127.0.0.1", static_cast<int>(cfg.listenPort)) &&
                              answersHealth(cfg.socketPath));
        },
        10s));
    ASSERT_FALSE(returned) << (result && !*result ? result->error().text() : "");
  }

  // One health request over the Unix socket, with no child process: true
  // when an answer with status 200 begins within a second.
  static bool answersHealth(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Applies to each recv. A daemon that has accepted but doesn't answer yet gives false, and
    // start asks again.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte fewer than the array is copied and the structure was zeroed, so the path is
    // terminated.
    socketPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
    static constexpr std::string_view kRequest = "GET /v1/health HTTP/1.1\r\nHost: talvo-ha\r\nConnection: close\r\n\r\n";
    static constexpr std::string_view kAnswered = "HTTP/1.1 200 ";
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
      char buf[64];
      // The status may arrive in pieces, so they are joined until there are at least the 13 bytes
      // of kAnswered; the rest of the answer is of no interest. An end of stream, an error or the
      // time limit ends the loop with too little, which gives false.
      for (ssize_t n; got.size() < kAnswered.size() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with(kAnswered);
  }

  // Stops the daemon; true when Serve returned success.
  bool stopDaemon() {
    // False when the daemon was never started or has been joined already, which makes the call
    // from TearDown harmless after a test that stopped it itself.
    if (!thread.joinable()) return false;
    stop.requestStop();
    // Lasts until serve has returned, so requests that it still lets finish are over too.
    thread.join();
    return result && *result;
  }

  // Needed even when an assertion cut the test short: destroying a joinable std::thread would end
  // the whole process.
  void TearDown() override { stopDaemon(); }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(cfg.listenPort) + std::string(path);
  }

  // An empty cert or key stands for the enrolled peer's, and "-" as cert for sending no client
  // certificate. The daemon's certificate is given as the CA file, so curl checks the server as
  // well.
  Reply overTls(std::vector<std::string> extra, std::string_view path, const std::string& cert = "",
                const std::string& key = "") {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--max-time", "20", "--cacert", a.cert};
    if (cert != "-") {
      argv.insert(argv.end(), {"--cert", cert.empty() ? b.cert : cert, "--key", key.empty() ? b.key : key});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    return parseCurl(testsupport::runProcess(argv));
  }
  // The host in the URL plays no part in connecting, as curl goes to the socket; it only fills the
  // Host header.
  Reply overSocket(std::vector<std::string> extra, std::string_view path) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--max-time", "20", "--unix-socket", cfg.socketPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://localhost" + std::string(path));
    return parseCurl(testsupport::runProcess(argv));
  }
  // --data-binary turns the request into a POST and sends the file unchanged, where plain --data
  // would strip line breaks. All posts of a test share body.json, so two with different bodies
  // must not run at once.
  Reply post(bool tls, const std::string& body, std::vector<std::string> extra = {}) {
    std::string file = tmp / "body.json";
    writeFile(file, body);
    extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
    return tls ? overTls(extra, "/v1/apply") : overSocket(extra, "/v1/apply");
  }

  // A request the daemon accepts as it stands: sent now, with a nonce not used before and a digest
  // that matches. The digest is taken last because it covers the configuration; a test that
  // changes config afterwards has to compute it again.
  ha::Request request(ha::json::Object samba) {
    ha::Request r = ha::newRequest();
    r.nodeID = "node-b";
    r.sentAt = ha::formatTime(std::chrono::system_clock::now());
    r.nonce = "nonce-" + std::to_string(nonceCounter++) + "-0123456789abcdef";
    r.baseDigest = "sha256:base";
    r.config.samba = std::move(samba);
    r.digest = *ha::digest(r.config);
    return r;
  }
  static std::string encode(const ha::Request& r) { return *ha::encodeRequest(r); }
  // The helper answers an apply with the status named here, so each request carries its own
  // outcome.
  static ha::json::Object want(std::string status) { return {{"want", ha::json::Value(std::move(status))}}; }

  // The complete error body with a single entry. The entry goes in unescaped, so it must already
  // be in the form it has inside a JSON string.
  std::string errorBody(std::string_view entry) const {
    return R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":")" + nodeID +
           R"(","status":"error","state":"failed","digest":"","errors":[")" + std::string(entry) + "\"]}\n";
  }

  int nonceCounter = 0;
};

void expectJSONHeaders(const Reply& r) {
  // at() throws when the header is missing, which fails the test too.
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
}

TEST_F(DaemonTest, HealthOverBothListeners) {
  start();
  const std::string want =
      R"({"node_id":")" + nodeID + R"(","product":"talvo-ha","schema_version":1,"status":"ok"})" "\n";
  for (const Reply& r : {overTls({}, "/v1/health"), overSocket({}, "/v1/health")}) {
    ASSERT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, want);
    expectJSONHeaders(r);
  }
  // Several requests on one kept-alive connection.
  auto r = parseCurl(testsupport::runProcess({"/usr/bin/curl", "-sS", "-i", "--unix-socket", cfg.socketPath,
                                              "http://localhost/v1/health", "http://localhost/v1/health"}));
  // parseCurl stops after the first answer, so the second is still in the body, and its status
  // line must follow the first body directly.
  EXPECT_NE(r.body.find(want + "HTTP/1.1 200 OK\r\n"), std::string::npos) << r.body;
}

TEST_F(DaemonTest, MethodsAndPaths) {
  start();
  // The list pins that method names are case-sensitive ("get" is refused), that a trailing slash
  // makes another path, and that a known path with the wrong method is 405, not 404.
  struct Case {
    std::vector<std::string> args;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {{"-I"}, "/v1/health", 405, ""},  // HEAD: headers only
      {{"-X", "POST"}, "/v1/health", 405, "method not allowed\n"},
      {{"-X", "get"}, "/v1/state", 405, "method not allowed\n"},
      {{}, "/v1/apply", 405, "method not allowed\n"},
      {{"-X", "PUT"}, "/v1/diagnostics", 405, "method not allowed\n"},
      {{}, "/v1/health/", 404, "404 page not found\n"},
      {{}, "/v1", 404, "404 page not found\n"},
      {{}, "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const Reply& r : {overTls(c.args, c.path), overSocket(c.args, c.path)}) {
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Wrong methods and paths are the client's affair: none of them may leave an error event in the
  // audit log.
  EXPECT_EQ(readFile(cfg.auditFile).find("\"error\""), std::string::npos);
}

TEST_F(DaemonTest, OnlyTheEnrolledPeerGetsThrough) {
  start();
  // The three made here tell how the peer is recognised: a new certificate for the same key is
  // refused, an extra one after the enrolled certificate does no harm, and a signature by the
  // enrolled key isn't enough.
  const std::string reissued = tlsfixture::reissue(b, tmp / "b-reissued.crt");
  const std::string chain = tlsfixture::withExtra(b, other, tmp / "b-chain.crt");
  const auto child = tlsfixture::issueChild(b, tmp / "b-child");
  struct Case {
    const char* name;
    std::string cert, key;
    bool served;
  } cases[] = {
      {"enrolled", b.cert, b.key, true},
      {"enrolled followed by another", chain, b.key, true},
      {"another node", other.cert, other.key, false},
      {"same key and subject, re-issued", reissued, b.key, false},
      {"issued by the enrolled key", child.cert, child.key, false},
      {"no client certificate", "-", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = overTls({}, "/v1/health", c.cert, c.key);
    EXPECT_EQ(r.status == 200, c.served) << r.err;
    // A failing curl shows that the connection itself was refused; an HTTP error answer would pass
    // the check above but leave curl's status at 0.
    if (!c.served) {
      EXPECT_NE(r.curlStatus, 0);
    }
  }
  EXPECT_EQ(readFile(cfg.auditFile).find("\"error\""), std::string::npos);
}

TEST_F(DaemonTest, StateAnswer) {
  start();
  ha::SharedConfig shared;
  // Given in the order b, a and with 1.0, while the expected answer has a before b, writes 1 and
  // escapes the "<": the daemon encodes the helper's configuration anew instead of passing its
  // text on.
  shared.samba = ha::json::Object{{"b", ha::json::Value(1.0)}, {"a", ha::json::Value("x<y")}};
  const std::string digest = *ha::digest(shared);
  const std::string prefix = R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":")" + nodeID +
                             R"(","status":"ok","state":")";
  const std::string configPart =
      R"(","digest":")" + digest + R"(","config":{"samba":{"a":"x\u003cy","b":1},"squidauth":null})";
  // applied_at is not passed on and a last_sync_at that isn't a string is dropped. The state
  // becomes "applied" when it is absent, empty or the whole state is null.
  struct Case {
    const char* state;
    std::string body;
  } cases[] = {
      {R"({"state":"pending","last_sync_at":"2025-03-01T14:05:09Z","applied_at":"x"})",
       prefix + "pending" + configPart + R"(,"last_sync_at":"2025-03-01T14:05:09Z"})" "\n"},
      {R"({"last_sync_at":5})", prefix + "applied" + configPart + "}\n"},
      {R"({"state":""})", prefix + "applied" + configPart + "}\n"},
      {"null", prefix + "applied" + configPart + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Rewritten between requests to the same running daemon, so each answer must come from a new
    // run of the helper.
    writeFile(tmp / "out-state",
              std::string(R"({"config":{"samba":{"b":1.0,"a":"x<y"},"squidauth":null},"state":)") + c.state + "}\n");
    Reply r = overSocket({}, "/v1/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    expectJSONHeaders(r);
  }
}

TEST_F(DaemonTest, HelperFailuresAreErrorAnswers) {
  start();
  // The text in the file is what the helper fails with; it comes back in the answer and in the
  // audit log.
  writeFile(tmp / "fail-state", "store unreadable");
  Reply r = overTls({}, "/v1/state");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("state_unavailable: configuration helper failed: store unreadable"));
  expectJSONHeaders(r);
  EXPECT_NE(readFile(cfg.auditFile).find("state_unavailable: configuration helper failed: store unreadable"),
            std::string::npos);

  writeFile(tmp / "fail-diagnostics", "no diagnostics");
  r = overSocket({}, "/v1/diagnostics");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("diagnostics_unavailable: configuration helper failed: no diagnostics"));
  ::unlink((tmp / "fail-diagnostics").c_str());

  // The helper succeeds here but prints an array, a second value after the first, or nothing.
  // fail-diagnostics had to be removed first, as these cases need a helper that doesn't fail.
  for (const char* out : {"[1,2]", "{\"a\":1} {}", ""}) {
    SCOPED_TRACE(out);
    writeFile(tmp / "out-diagnostics", out);
    r = overSocket({}, "/v1/diagnostics");
    EXPECT_EQ(r.status, 500);
    // Only the code is fixed, since the words after it differ with the kind of damage.
    EXPECT_NE(r.body.find("\"errors\":[\"diagnostics_malformed: "), std::string::npos) << r.body;
  }
}

TEST_F(DaemonTest, DiagnosticsAnswer) {
  start();
  const std::string tail = R"(,"node_id":")" + nodeID + R"(","product":"talvo-ha","schema_version":1})" "\n";
  // null is accepted although it isn't an object. In the second case the surrounding blanks go,
  // the members are sorted at both levels and "<" is escaped.
  struct Case {
    const char* out;
    std::string body;
  } cases[] = {
      {"null\n", R"({"diagnostics":null)" + tail},
      {R"( {"z":1,"a":{"y":true,"b":"<"}} )", R"({"diagnostics":{"a":{"b":"\u003c","y":true},"z":1})" + tail},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "out-diagnostics", c.out);
    Reply r = overTls({}, "/v1/diagnostics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    // The helper is given an empty object as input when there is nothing to tell it.
    EXPECT_EQ(readFile(tmp / "in-diagnostics.json"), "{}");
  }
}

TEST_F(DaemonTest, ApplyStatusMapping) {
  start();
  struct Case {
    const char* helperStatus;
    int http;
    const char* status;
  } cases[] = {
      {"applied", 200, "applied"}, {"pending", 200, "pending"}, {"Conflict", 200, "Conflict"},
      {"conflict", 409, "conflict"}, {"failed", 422, "failed"},   {"rejected", 422, "rejected"},
      {"", 422, "failed"},
  };
  // The word is matched exactly: "conflict" gives 409, but "Conflict" is passed on with 200. An
  // empty status is turned into "failed" and gives 422 like it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helperStatus);
    // A new request for each case, since a nonce is accepted once.
    ha::Request req = request(want(c.helperStatus));
    Reply r = post(true, encode(req));
    EXPECT_EQ(r.status, c.http) << r.err;
    expectJSONHeaders(r);
    // No state word from the helper: the status stands in for it.
    EXPECT_EQ(r.body, R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":")" + nodeID +
                          R"(","status":")" + c.status + R"(","state":")" + c.status + R"(","digest":")" +
                          req.digest + R"(","base_digest":"sha256:base"})" "\n");
    // The whole log is searched, but the digest depends on the wanted status, so a line from an
    // earlier case can't satisfy this one.
    EXPECT_NE(readFile(cfg.auditFile).find(std::string("from=node-b status=") + c.status + " digest=" + req.digest),
              std::string::npos);
  }
  // The helper received exactly the configuration and base digest.
  EXPECT_EQ(readFile(tmp / "in-apply.json"), R"({"base_digest":"sha256:base","config":{"samba":{"want":""},"squidauth":null}})");

  // The helper's state and lists come through; a verdict still uses up its nonce.
  ha::json::Object samba = want("conflict");
  // "held" must appear in place of the status word. applied_at is a number here and so is missing
  // from the expected tail, which goes from received_at straight to last_sync_at.
  samba["state"] = ha::json::Object{{"state", ha::json::Value("held")},
                                    {"received_at", ha::json::Value("r")},
                                    {"applied_at", ha::json::Value(3)},
                                    {"last_sync_at", ha::json::Value("l")}};
  samba["errors"] = ha::json::Array{ha::json::Value("local change since base")};
  ha::Request req = request(samba);
  Reply r = post(false, encode(req));
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find(R"("status":"conflict","state":"held",)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("errors":["local change since base"],"received_at":"r","last_sync_at":"l"})"),
            std::string::npos) << r.body;
  // The very same request again. Both answers are 409, so only the body tells the helper's
  // conflict from the refused replay.
  r = post(false, encode(req));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("replay_rejected: replayed request nonce"));
}

TEST_F(DaemonTest, ApplyRefusals) {
  start();
  ha::Request ownID = request(want("applied"));
  ownID.nodeID = nodeID;
  ha::Request noNonce = request(want("applied"));
  noNonce.nonce = "";
  ha::Request stale = request(want("applied"));
  // Six minutes old, which is outside the accepted window.
  stale.sentAt = ha::formatTime(std::chrono::system_clock::now() - 6min);
  ha::Request good = request(want("applied"));
  // Three cases below are built from this body and share its nonce. The two with an unknown member
  // come first and are refused, yet the third gets 200: a request that can't be decoded doesn't
  // use up its nonce.
  std::string goodBody = encode(good);
  // Works on a copy. The text to replace must be present, otherwise string::replace throws.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string entryPrefix;  // "" for success
  } cases[] = {
      {"unknown member", replace(goodBody, "{\"schema_version\"", "{\"extra\":1,\"schema_version\""), 400, "invalid_request: "},
      {"unknown member in config", replace(goodBody, "\"config\":{", "\"config\":{\"extra\":{},"), 400, "invalid_request: "},
      {"empty body", "", 400, "invalid_request: "},
      {"not JSON", "{\"schema_version\":", 400, "invalid_request: "},
      {"clock window", encode(stale), 400, "invalid_request: sent_at outside the accepted clock window"},
      {"missing nonce", encode(noNonce), 409, "replay_rejected: nonce length is invalid"},
      {"own identity over TLS", encode(ownID), 400, "identity_conflict: peer node id equals local node id"},
      {"Digest in capitals, text after the value", replace(goodBody, "\"digest\"", "\"Digest\"") + " trailing", 200, ""},
      {"member inside a section", encode(request({{"want", ha::json::Value("applied")}, {"extra", ha::json::Value(1)}})), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(true, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) continue;
    // The error answer with exactly one entry that starts with the code.
    std::string head = errorBody(c.entryPrefix);
    // Cuts off the closing quote, bracket, brace and newline, four characters, so that the rest of
    // the entry may follow the prefix.
    head.resize(head.size() - 4);
    EXPECT_TRUE(r.body.starts_with(head) && r.body.ends_with("\"]}\n")) << r.body;
    // A quote, comma, quote after the prefix would be the start of a second entry.
    EXPECT_EQ(r.body.find("\",\"", head.size()), std::string::npos) << r.body;
    EXPECT_NE(readFile(cfg.auditFile).find(c.entryPrefix), std::string::npos);
  }
  // The socket skips the identity check (the nonce of the TLS attempt is spent).
  ownID.nonce += "-again";
  // The altered nonce needs no new digest, which covers the configuration alone.
  EXPECT_EQ(post(false, encode(ownID)).status, 200);
}

// A repeated config member: the later one wins whole (a later null: no
// sections). The digest is checked against that, and it is what the helper gets.
TEST_F(DaemonTest, RepeatedConfigMemberWinsWhole) {
  // A fixed answer, because the first case leaves the helper no "want" to take its status from.
  writeFile(tmp / "out-apply", R"({"status":"applied"})");
  start();
  struct Case {
    const char* members;
    std::optional<ha::json::Object> samba;  // what is left of the configuration
  };
  const Case cases[] = {
      {R"("config":{"samba":{"want":"applied"}},"config":null)", std::nullopt},
      {R"("config":null,"config":{"samba":{"want":"applied"}})", want("applied")},
      {R"("config":{"samba":{"want":"applied"},"squidauth":{"a":1}},"config":{"samba":{"want":"applied"}})",
       want("applied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ha::Request req = request({});
    // Put in after request() has computed its digest, so the digest is computed again. Without a
    // value the samba section is absent, which is not the same as the empty object passed above.
    req.config.samba = c.samba;
    req.digest = *ha::digest(req.config);
    std::string body = encode(req);
    // Replaces everything from the config member to the end of the text, which takes config to be
    // the last member; the added brace closes the request again.
    body.replace(body.find("\"config\":"), std::string::npos, std::string(c.members) + "}");
    Reply r = post(true, body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string config;
    ASSERT_TRUE(ha::encodeSharedConfigTo(config, req.config));
    EXPECT_EQ(readFile(tmp / "in-apply.json"), R"({"base_digest":"sha256:base","config":)" + config + "}");
  }
}

TEST_F(DaemonTest, BodyLimit) {
  start();
  // Only the first value is decoded, so blanks after it make up the size.
  auto padded = [&](std::size_t size) {
    // Encoded anew for each case, so that the second accepted body isn't refused for a used nonce.
    std::string body = encode(request(want("applied")));
    body.resize(size, ' ');
    return body;
  };
  // 262144 bytes, 256 KiB, is the last size accepted. The chunked cases announce no length, so
  // there the limit has to be found while the body is being read.
  struct Case {
    std::size_t size;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {262144, {}, 200},
      {262145, {}, 413},
      {262144, {"-H", "Transfer-Encoding: chunked"}, 200},
      {262145, {"-H", "Transfer-Encoding: chunked"}, 413},
      // Told to wait half a minute for "100 Continue" before it sends the
      // body anyway, curl finishes quickly only when the daemon says it.
      {262144, {"-H", "Expect: 100-continue", "--expect100-timeout", "30"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.headers.empty() ? "" : " " + c.headers[1]));
    auto begin = std::chrono::steady_clock::now();
    Reply r = post(true, padded(c.size), c.headers);
    // Below the 30 seconds that curl would wait for the interim answer, so the last case can't
    // pass by waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 413) {
      EXPECT_EQ(r.body, errorBody("request_too_large: http: request body too large"));
    }
  }
}

TEST_F(DaemonTest, SocketFile) {
  // A socket left by an earlier run is replaced.
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "run/ha").c_str(), 0755), 0);
  // Bound but never listened on, then closed: the file stays behind with nobody answering on it.
  // That is what tells it from the socket of a running daemon, which StartUpFailures expects to be
  // refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", cfg.socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  start();
  EXPECT_EQ(overSocket({}, "/v1/health").status, 200);
  EXPECT_EQ(testsupport::fileMode(cfg.socketPath), 0600u);
  EXPECT_TRUE(stopDaemon());
}

TEST_F(DaemonTest, SocketDirectoriesAreCreated) {
  start();
  // Both directories were missing before the start. They are open to all for passing through,
  // while the socket itself is for its owner alone.
  EXPECT_EQ(testsupport::fileMode(tmp / "run"), 0755u);
  EXPECT_EQ(testsupport::fileMode(tmp / "run/ha"), 0755u);
  EXPECT_EQ(testsupport::fileMode(cfg.socketPath), 0600u);
}

TEST_F(DaemonTest, StartUpFailures) {
  struct Case {
    const char* name;
    std::function<void(ha::Config&)> change;
    std::function<std::string()> text;
  } cases[] = {
      {"node certificate missing", [&](ha::Config& c) { c.certFile = tmp / "none.crt"; c.peerCertFile = tmp / "none"; },
       [&] { return "cannot load node certificate: open " + tmp / "none.crt" + ": no such file or directory"; }},
      {"key of another node", [&](ha::Config& c) { c.keyFile = b.key; },
       [] { return std::string("cannot load node certificate: tls: private key does not match public key"); }},
      {"peer certificate missing", [&](ha::Config& c) { c.peerCertFile = tmp / "none.crt"; },
       [&] { return "cannot load enrolled peer certificate: open " + tmp / "none.crt" + ": no such file or directory"; }},
      {"not a socket at the socket path", [&](ha::Config& c) {
         c.socketPath = tmp / "precious";
         writeFile(c.socketPath, "keep me");
       },
       [&] { return "socket path " + tmp / "precious" + " exists and is not a socket"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ha::Config changed = cfg;
    c.change(changed);
    // Called on the test's own thread with a token that nobody can stop, so it comes back only
    // because starting fails.
    auto ok = ha::serve(ha::StopToken{}, changed, ha::systemClock());
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), c.text());
  }
  // The file that stood at the socket path must survive the refusal.
  EXPECT_EQ(readFile(tmp / "precious"), "keep me");
  // Failures before the daemon listens leave nothing in the audit log.
  EXPECT_EQ(readFile(cfg.auditFile), "");

  // A port in use: the listener's own error.
  start();
  // Apart from the socket path it equals the running daemon's configuration, so the port is where
  // it has to fail.
  ha::Config second = cfg;
  second.socketPath = tmp / "second.sock";
  auto ok = ha::serve(ha::StopToken{}, second, ha::systemClock());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "listen tcp " + cfg.listenAddr() + ": bind: address already in use");
  EXPECT_NE(readFile(cfg.auditFile).find("listening on " + cfg.listenAddr()), std::string::npos);

  // Another port but the running daemon's socket: refused, and the socket stays the first daemon's.
  ha::Config sameSocket = cfg;
  sameSocket.listenPort = testsupport::freePort();
  ha::StopSource stopAtOnce;  // a second daemon that did start would stop at once and remove the socket
  stopAtOnce.requestStop();
  ok = ha::serve(stopAtOnce.token(), sameSocket, ha::systemClock());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "socket path " + cfg.socketPath + " is in use by a running daemon");
  // An answer over the socket shows that the refused daemon neither removed nor replaced the file.
  EXPECT_EQ(overSocket({}, "/v1/health").status, 200);
}

TEST_F(DaemonTest, SlowHeaderIsCutWhileOthersAreServed) {
  start();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", cfg.socketPath.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto begin = std::chrono::steady_clock::now();
  // The blank line that ends a header is missing, so the daemon goes on waiting for more.
  std::string partial = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // Runs on another thread because the read below blocks this one.
  auto served = std::async(std::launch::async, [&] {
    auto t = std::chrono::steady_clock::now();
    Reply r = overTls({}, "/v1/health");
    return std::pair{r.status, std::chrono::steady_clock::now() - t};
  });
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);  // blocks until the daemon gives up
  auto waited = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  // Zero is an end of stream: the connection is closed without an answer.
  EXPECT_EQ(n, 0);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  auto [status, took] = served.get();
  EXPECT_EQ(status, 200);
  // Less than the 4.5 seconds the slow client is held at least, so the other request was served
  // beside it and not after it.
  EXPECT_LT(took, 3s);
}

TEST_F(DaemonTest, StopLetsARunningApplyFinish) {
  start();
  ha::json::Object samba = want("applied");
  samba["sleep"] = ha::json::Value(2);
  std::string body = encode(request(samba));
  auto inFlight = std::async(std::launch::async, [&] { return post(false, body); });
  // The file appears once the helper has its input. Stopping earlier could catch the request
  // before its apply has begun.
  ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::exists(tmp / "in-apply.json"); }, 5s));
  auto begin = std::chrono::steady_clock::now();
  // Only asks for the stop. stopDaemon would also join, and the checks below must run while the
  // apply is still going on.
  stop.requestStop();
  // The listeners have to be gone while the helper still sleeps, so no new client gets in during
  // the wait.
  ASSERT_TRUE(testsupport::waitFor([&] { return !testsupport::canConnectUnix(cfg.socketPath); }, 2s));
  EXPECT_FALSE(testsupport::canConnectTcp("127.0.0.1", static_cast<int>(cfg.listenPort)));
  Reply r = inFlight.get();
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_NE(r.body.find("\"status\":\"applied\""), std::string::npos);
  EXPECT_TRUE(stopDaemon());
  // The helper takes two seconds: serve ends with its last request rather than sitting out a fixed
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// At the end of the grace the requests still running are cut, their helpers
// killed; an apply already handed to its helper runs to its end instead, and
// is answered and audited.
TEST_F(DaemonTest, StopCutsRequestsAtTheGraceButNotARunningApply) {
  start();
  // Far longer than the test allows the stop to take, so this request can only end by being cut.
  writeFile(tmp / "sleep-diagnostics", "60");
  ha::json::Object samba = want("applied");
  // Longer than the grace, so the apply is still running when the other request is cut.
  samba["sleep"] = ha::json::Value(12);
  std::string body = encode(request(samba));
  auto applyStarted = std::chrono::steady_clock::now();
  auto apply = std::async(std::launch::async, [&] { return post(false, body); });
  auto diagnostics = std::async(std::launch::async, [&] { return overSocket({}, "/v1/diagnostics"); });
  // Both helpers must have their input before the stop, otherwise one request might be turned away
  // instead of being cut or finished.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return testsupport::exists(tmp / "in-apply.json") && testsupport::exists(tmp / "in-diagnostics.json"); }, 5s));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopDaemon());
  auto stopped = std::chrono::steady_clock::now();
  // Counted from before the request was sent, so stopping really lasted until the helper's 12
  // seconds were over. The bound below shows that the 60 seconds of the other helper were not
  // waited for.
  EXPECT_GE(stopped - applyStarted, 12s);
  EXPECT_LT(stopped - begin, 20s);
  EXPECT_NE(diagnostics.get().status, 200);
  Reply applied = apply.get();
  EXPECT_EQ(applied.status, 200) << applied.err;
  EXPECT_NE(applied.body.find("\"status\":\"applied\""), std::string::npos) << applied.body;
  std::string log = readFile(cfg.auditFile);
  // Nothing follows "failed: " because the helper was ended before it wrote any message.
  EXPECT_NE(log.find(R"("detail":"diagnostics_unavailable: configuration helper failed: ","event":"error")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("event":"apply")"), std::string::npos) << log;
  // The diagnostics helper was killed with its request, not left to finish on its own.
  auto ps = testsupport::runProcess({"/bin/sh", "-c", "ps -eo args | grep -F '" + cfg.phpHelper + "' | grep -v grep"});
  // The list is filtered by this test's own helper path, so helpers of other tests don't count;
  // the last grep drops the searching commands, which carry the path too.
  EXPECT_EQ(ps.out, "");
}

}  // namespace
