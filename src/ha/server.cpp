#include "ha/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ha/audit.h"
#include "ha/cert.h"
#include "ha/change.h"
#include "ha/fs.h"
#include "ha/http.h"
#include "ha/listeners.h"
#include "ha/loaded.h"
#include "ha/monitor.h"
#include "ha/json.h"
#include "ha/local.h"
#include "ha/nonce.h"
#include "ha/privileged.h"
#include "ha/ratelimit.h"
#include "ha/reload.h"
#include "ha/tls.h"
#include "ha/worker.h"

namespace ha {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

http::Outgoing jsonReply(unsigned status, Result<std::string> text) {
  std::string body = text ? std::move(*text) : std::string();
  body += '\n';
  return http::Outgoing{status, "application/json", std::move(body), true, {}};
}

http::Outgoing writeJSON(unsigned status, const json::Value& v) { return jsonReply(status, json::encode(v)); }

// Straight from the record: a state answer holds the whole configuration,
// which a generic value would first copy.
http::Outgoing writeAnswer(unsigned status, const Response& r) { return jsonReply(status, encodeResponse(r)); }

http::Outgoing methodNotAllowed() { return http::plainText(405, "method not allowed\n"); }

// The health document never changes while the daemon runs: built once.
std::string healthDocument(const std::string& nodeID) {
  json::Object o{{"node_id", json::Value(nodeID)},
                 {"product", json::Value(kProduct)},
                 {"schema_version", json::Value(kSchemaVersion)},
                 {"status", json::Value("ok")}};
  return jsonReply(200, json::encode(json::Value(std::move(o)))).body;
}

// The whole number above zero that `name=` holds in the target's query.
std::optional<std::int64_t> queryNumber(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (!pair.starts_with(name) || pair.size() <= name.size() || pair[name.size()] != '=') continue;
    std::string_view text = pair.substr(name.size() + 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A confirmation names at most the digest it confirms.
constexpr std::size_t kMaxConfirmBodyBytes = 4096;

// What the state and diagnostics actions read on standard input.
constexpr std::string_view kNoInput = "{}";
// A request cancelled after its nonce was recorded but before the helper had
// the apply: nothing was changed.
constexpr std::string_view kCancelledBeforeHelper = "request cancelled before the configuration helper was run";

// Applies that the helper has been handed. Each runs to its end, audit line
// included, on a task of its own that neither a client that leaves nor the
// end of the shutdown grace reaches: a helper killed part-way can leave the
// configuration half-applied, and an outcome nobody waits for any more must
// still be on record. Every run is bounded by the helper's own deadline, and
// serve waits for the runs before it returns.
class ApplyRuns {
 public:
  explicit ApplyRuns(asio::io_context& ioc) : ioc_(ioc) {}

  // The run's answer; nothing when the caller is cancelled first (the run goes on).
  awaitable<std::optional<http::Outgoing>> run(awaitable<http::Outgoing> task) {
    auto finished = std::make_shared<Finished>(ioc_);
    ++running_;
    asio::co_spawn(ioc_, std::move(task), [this, finished](std::exception_ptr e, http::Outgoing out) {
      if (!e) finished->answer = std::move(out);
      finished->done = true;
      finished->wake.cancel();
      if (--running_ == 0 && onIdle_) std::exchange(onIdle_, nullptr)();
    });
    if (!finished->done) co_await finished->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(finished->answer);
  }

  bool idle() const { return running_ == 0; }
  // `done` runs once no run is left: at once when there is none.
  void whenIdle(std::function<void()> done) {
    if (running_ == 0) return done();
    onIdle_ = std::move(done);
  }

 private:
  struct Finished {
    explicit Finished(asio::io_context& ioc) : wake(ioc, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<http::Outgoing> answer;
    bool done = false;
  };

  asio::io_context& ioc_;
  std::size_t running_ = 0;
  std::function<void()> onIdle_;
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One per listener; both share the privileged operations, the clock, the apply
// runs and what the listeners serve with.
struct Endpoints {
  PrivilegedOps& ops;
  const Clock& clock;
  ApplyRuns& applies;
  bool local;
  std::string nodeID;
  ConfirmationKeeper& keeper;
  // What the listeners serve with now, the enrolled peer's certificate (the
  // only one a TLS client can present) among it.
  const Listeners& listeners;
  std::string health = healthDocument(nodeID);

  awaitable<http::Outgoing> errorReply(unsigned status, std::string_view code, const Error& err) const {
    std::string entry = std::string(code) + ": " + err.text();
    co_await ops.audit("error", entry);
    Response r = errorAnswer();
    r.nodeID = nodeID;
    r.errors = std::vector<std::string>{std::move(entry)};
    co_return writeAnswer(status, r);
  }

  // A cancelled request (its client gone, the grace over) still ends the
  // ordinary way, its helper killed and its failure audited: cancellation
  // reaches a handler as the failure of what it awaits, never as an
  // exception that skips the rest. The connection gets its own way back.
  awaitable<http::Outgoing> mux(http::Incoming& in) const {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto out = co_await route(in);
    co_await asio::this_coro::throw_if_cancelled(true);
    co_return out;
  }

  awaitable<http::Outgoing> route(http::Incoming& in) const {
    std::string_view path = in.target.substr(0, in.target.find('?'));
    if (path == "/v1/health") co_return handleHealth(in);
    if (path == "/v1/state") co_return co_await handleState(in);
    if (path == "/v1/diagnostics") co_return co_await handleDiagnostics(in);
    if (path == "/v1/apply") co_return co_await handleApply(in);
    if (path == "/v1/apply-confirmed") co_return co_await handleConfirmedApply(in);
    if (path == "/v1/confirm") co_return co_await handleConfirm(in);
    if (path == "/v1/history") co_return co_await handleHistory(in);
    // Local tools only: the peer pushes, it does not take this node back.
    if (path == "/v1/rollback" && local) co_return co_await handleRollback(in);
    if (path == kRolePath) co_return handleRole(in);
    // Which certificates and settings are in use is for the node's own tools.
    if (local && path == kLoadedPath) co_return handleLoaded(in);
    co_return http::plainText(404, "404 page not found\n");
  }

  http::Outgoing handleRole(const http::Incoming& in) const {
    if (in.method != "GET") return methodNotAllowed();
    return writeJSON(200, toValue(RoleAnswer{nodeID, std::string(kProduct), kSchemaVersion, listeners.loaded.syncRole}));
  }

  http::Outgoing handleLoaded(const http::Incoming& in) const {
    if (in.method != "GET") return methodNotAllowed();
    const Loaded& loaded = listeners.loaded;
    return writeJSON(200, toValue(LoadedAnswer{listeners.addr, loaded.fingerprints.node, nodeID, listeners.nonceFile,
                                               loaded.fingerprints.peer, std::string(kProduct), listeners.runAs,
                                               kSchemaVersion, listeners.socketPath, loaded.syncRole}));
  }

  http::Outgoing handleHealth(const http::Incoming& in) const {
    if (in.method != "GET") return methodNotAllowed();
    return http::Outgoing{200, "application/json", {}, true, health};
  }

  awaitable<http::Outgoing> handleState(const http::Incoming& in) const {
    if (in.method != "GET") co_return methodNotAllowed();
    in.cancelIfClientLeaves();
    auto out = co_await ops.runHelper(HelperAction::State, std::string(kNoInput), kNoDeadline);
    auto local = out ? decodeLocalState(*out) : Result<LocalStateResult>(fail(out.error()));
    if (!local) co_return co_await errorReply(500, "state_unavailable", local.error());
    const json::Object* state = local->state ? &*local->state : nullptr;
    Response r = stateAnswer();
    r.nodeID = nodeID;
    r.state = stateString(state, "applied");
    r.digest = std::move(local->digest);
    r.config = std::move(local->config);
    r.lastSyncAt = stringValue(state, "last_sync_at");
    co_return writeAnswer(200, r);
  }

  awaitable<http::Outgoing> handleDiagnostics(const http::Incoming& in) const {
    if (in.method != "GET") co_return methodNotAllowed();
    in.cancelIfClientLeaves();
    auto out = co_await ops.runHelper(HelperAction::Diagnostics, std::string(kNoInput), kNoDeadline);
    if (!out) co_return co_await errorReply(500, "diagnostics_unavailable", out.error());
    auto diagnostics = json::parse(*out);
    if (!diagnostics) co_return co_await errorReply(500, "diagnostics_malformed", diagnostics.error());
    if (!diagnostics->isNull() && !diagnostics->isObject())
      co_return co_await errorReply(500, "diagnostics_malformed", Error("json: diagnostics output is not an object"));
    json::Object o{{"diagnostics", std::move(*diagnostics)},
                   {"node_id", json::Value(nodeID)},
                   {"product", json::Value(kProduct)},
                   {"schema_version", json::Value(kSchemaVersion)}};
    co_return writeJSON(200, json::Value(std::move(o)));
  }

  // A request to change the configuration, checked in the order every
  // change is: body, decoding, validation, nonce, identity, window. `reply`
  // holds the refusal when there is no request.
  struct Admitted {
    std::optional<Request> req;
    http::Outgoing reply;
  };

  // With `reserve`, a confirmed change holds the window from its check on, so
  // that no second change slips in before the window is open.
  awaitable<Admitted> admitChange(http::Incoming& in, bool reserve = false) const {
    // Each refusal is awaited on its own line: g++ 12 destroys a temporary of
    // a co_await expression inside an initializer twice.
    Admitted refused;
    auto body = co_await in.readBody(kMaxBodyBytes);
    if (!body) {
      refused.reply = co_await errorReply(413, "request_too_large", body.error());
      co_return refused;
    }
    auto req = decodeRequest(*body);
    if (!req) {
      refused.reply = co_await errorReply(400, "invalid_request", req.error());
      co_return refused;
    }
    const TimePoint now = clock();
    if (auto ok = validateRequest(*req, now); !ok) {
      refused.reply = co_await errorReply(400, "invalid_request", ok.error());
      co_return refused;
    }
    // Recorded before anything below can fail: a refused request has still used its nonce.
    if (auto ok = co_await ops.acceptNonce(req->nonce, now); !ok) {
      refused.reply = co_await errorReply(409, "replay_rejected", ok.error());
      co_return refused;
    }
    if (!local && req->nodeID == nodeID) {
      refused.reply = co_await errorReply(400, "identity_conflict", Error("peer node id equals local node id"));
      co_return refused;
    }
    if (auto window = keeper.refusal()) {
      refused.reply = co_await errorReply(window->httpStatus, window->code, window->error);
      co_return refused;
    }
    if (reserve) keeper.reserve();
    Admitted admitted;
    admitted.req = std::move(*req);
    co_return admitted;
  }

  ChangeSource sourceOf(const Request& req, std::string_view kind) const {
    if (local) return {.kind = kind, .sender = std::string(kLocalSender), .nonce = req.nonce};
    return {.kind = kind, .sender = req.nodeID, .senderFingerprint = listeners.loaded.fingerprints.peer, .nonce = req.nonce};
  }

  // Audited as `event`; a change the helper accepted ends the warning of an
  // earlier revert.
  awaitable<http::Outgoing> answerChange(const Request& req, ChangeOutcome& outcome, std::string_view event,
                                         std::string detail) const {
    if (outcome.refused)
      co_return co_await errorReply(outcome.refused->httpStatus, outcome.refused->code, outcome.refused->error);
    detail += " status=" + outcome.status + " digest=" + req.digest;
    // The apply event keeps the text it always had.
    if (event != "apply" && outcome.seq > 0) detail += " entry=" + std::to_string(outcome.seq);
    co_await ops.audit(std::string(event), detail);
    if (helperAccepted(outcome.status)) co_await keeper.changed();
    co_return writeAnswer(httpStatusOfHelper(outcome.status), applyAnswerFor(req, outcome.result, outcome.status));
  }

  awaitable<http::Outgoing> handleApply(http::Incoming& in) const {
    if (in.method != "POST") co_return methodNotAllowed();
    in.cancelIfClientLeaves();
    auto admitted = co_await admitChange(in);
    if (!admitted.req) co_return std::move(admitted.reply);
    std::string detail = "from=" + admitted.req->nodeID;
    auto task = changeToEnd(std::move(*admitted.req), kKindApply, "apply", std::move(detail));
    co_return co_await runToEnd(in, std::move(task), false);
  }

  // A change that was admitted runs to its end from here: its answer is
  // worth waiting for past the shutdown grace too. Cancelled before it
  // started, nothing was changed (and a reserved window is given back).
  awaitable<http::Outgoing> runToEnd(http::Incoming& in, awaitable<http::Outgoing> task, bool reserved) const {
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      if (reserved) keeper.release();
      co_return co_await errorReply(500, "apply_failed", Error(std::string(kCancelledBeforeHelper)));
    }
    in.holdPastGrace();
    auto answer = co_await applies.run(std::move(task));
    // Without an answer the client is gone: nobody reads what is returned.
    co_return answer ? std::move(*answer) : http::plainText(500, "apply abandoned\n");
  }

  // From the history entry to the audit line; run by ApplyRuns, so it owns
  // what it uses of the request.
  awaitable<http::Outgoing> changeToEnd(Request req, std::string_view kind, std::string event, std::string detail) const {
    ChangeSource source = sourceOf(req, kind);
    auto outcome = co_await applyChange(ops, clock, req.config, req.digest, req.baseDigest, std::move(source));
    co_return co_await answerChange(req, outcome, event, std::move(detail));
  }

  // The new endpoint of a confirmed push: a peer that does not know it
  // answers 404, so a confirmed push never lands without its window.
  awaitable<http::Outgoing> handleConfirmedApply(http::Incoming& in) const {
    if (in.method != "POST") co_return methodNotAllowed();
    in.cancelIfClientLeaves();
    const auto seconds = queryNumber(in.target, "seconds");
    auto window = confirmWindow(seconds.value_or(0));
    if (!window) co_return co_await errorReply(400, "invalid_request", window.error());
    auto admitted = co_await admitChange(in, true);
    if (!admitted.req) co_return std::move(admitted.reply);
    auto task = confirmedToEnd(std::move(*admitted.req), *window);
    co_return co_await runToEnd(in, std::move(task), true);
  }

  // The change, then its window, written before the answer; a change that
  // could not be put under its window does not stay.
  awaitable<http::Outgoing> confirmedToEnd(Request req, std::chrono::seconds window) const {
    // Named before the co_await: g++ 12 destroys a temporary of a co_await expression twice.
    ChangeSource source = sourceOf(req, kKindApply);
    auto outcome = co_await applyChange(ops, clock, req.config, req.digest, req.baseDigest, std::move(source));
    if (outcome.refused || !helperAccepted(outcome.status)) {
      keeper.release();
      co_return co_await answerChange(req, outcome, "apply", "from=" + req.nodeID);
    }
    PendingConfirmation pending{.seq = outcome.seq,
                                .appliedAt = formatTime(clock()),
                                .sender = local ? std::string(kLocalSender) : req.nodeID,
                                .senderFingerprint = local ? std::string() : listeners.loaded.fingerprints.peer,
                                .digest = req.digest,
                                .revertDigest = outcome.beforeDigest,
                                .revertTo = outcome.before};
    auto opened = co_await keeper.open(std::move(pending), window);
    keeper.release();
    if (!opened) {
      ChangeSource self{.kind = kKindRevert, .sender = std::string(kLocalSender)};
      auto back = co_await applyChange(ops, clock, outcome.before, outcome.beforeDigest, req.digest, std::move(self));
      std::string what = back.refused || !helperAccepted(back.status) ? "; taking it back failed too" : "; it was taken back";
      co_return co_await errorReply(500, kHistoryUnavailable,
                                    Error("cannot record the confirmation window: " + opened.error().text() + what));
    }
    co_return co_await answerChange(req, outcome, "apply", "from=" + req.nodeID);
  }

  awaitable<http::Outgoing> handleConfirm(http::Incoming& in) const {
    if (in.method != "POST") co_return methodNotAllowed();
    auto body = co_await in.readBody(kMaxConfirmBodyBytes);
    if (!body) co_return co_await errorReply(413, "request_too_large", body.error());
    std::string digest;
    const json::Field fields[] = {json::field("digest", digest)};
    if (!trimWhiteSpace(*body).empty()) {
      if (auto st = json::decodeWholeRecord(*body, fields, "confirmation"); !st)
        co_return co_await errorReply(400, "invalid_request", st.error());
    }
    auto confirmed = co_await keeper.confirm(digest, local ? kLocalSender : std::string_view("peer"));
    if (!confirmed) co_return co_await errorReply(409, "confirm_failed", confirmed.error());
    json::Object o{{"confirmed", toValue(*confirmed)},
                   {"node_id", json::Value(nodeID)},
                   {"product", json::Value(kProduct)},
                   {"schema_version", json::Value(kSchemaVersion)}};
    co_return writeJSON(200, json::Value(std::move(o)));
  }

  awaitable<http::Outgoing> handleHistory(const http::Incoming& in) const {
    if (in.method != "GET") co_return methodNotAllowed();
    auto newest = co_await ops.newestHistory();
    if (!newest) co_return co_await errorReply(500, kHistoryUnavailable, newest.error());
    json::Object o = historyMember(*newest, keeper.state());
    o.emplace("node_id", json::Value(nodeID));
    o.emplace("product", json::Value(kProduct));
    o.emplace("schema_version", json::Value(kSchemaVersion));
    co_return writeJSON(200, json::Value(std::move(o)));
  }

  awaitable<http::Outgoing> handleRollback(http::Incoming& in) const {
    if (in.method != "POST") co_return methodNotAllowed();
    in.cancelIfClientLeaves();
    const auto seq = queryNumber(in.target, "seq");
    if (!seq) co_return co_await errorReply(400, "invalid_request", Error("rollback names no history entry"));
    auto admitted = co_await admitChange(in);
    if (!admitted.req) co_return std::move(admitted.reply);
    auto task = changeToEnd(std::move(*admitted.req), kKindRollback, std::string(kKindRollback),
                            "seq=" + std::to_string(*seq));
    co_return co_await runToEnd(in, std::move(task), false);
  }

  Response applyAnswerFor(const Request& req, const ApplyResult& result, const std::string& status) const {
    const json::Object* state = result.state ? &*result.state : nullptr;
    Response r = applyAnswer();
    r.nodeID = nodeID;
    r.status = status;
    r.state = stateString(state, status);
    r.digest = req.digest;
    r.baseDigest = req.baseDigest;
    r.pending = result.pending;
    r.errors = result.errors;
    r.receivedAt = stringValue(state, "received_at");
    r.validatedAt = stringValue(state, "validated_at");
    r.pendingAt = stringValue(state, "pending_at");
    r.appliedAt = stringValue(state, "applied_at");
    r.failedAt = stringValue(state, "failed_at");
    r.lastSyncAt = stringValue(state, "last_sync_at");
    return r;
  }
};

http::Handler handlerOf(const Endpoints& s) {
  return [&s](http::Incoming& in) { return s.mux(in); };
}

// True when something accepts connections at the socket path. The attempt
// does not block: a daemon whose backlog is full still counts as running.
bool daemonAnswers(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  Fd fd = socketFd(AF_UNIX, SOCK_STREAM);
  if (!fd.valid() || !setNonBlocking(fd.get())) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || errno == EAGAIN ||
         errno == EINPROGRESS;
}

// An earlier run's socket is replaced; a live daemon's socket and anything
// else at the path (an operator's file) are left alone.
Status removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return fail("socket path " + path + " exists and is not a socket");
  if (daemonAnswers(path)) return fail("socket path " + path + " is in use by a running daemon");
  ::unlink(path.c_str());
  return {};
}

void removeSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

void ignoreStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // In a process group of its own the worker is a background job to the
  // terminal serve may run on: a line it writes there must not stop it.
  ::sigaction(SIGTTOU, &sa, nullptr);
}

// Refused handshakes are anyone's to cause: ten are recorded at once, then
// one a minute (the bucket gains a unit a second, a record costs sixty); the
// rest are counted into the next record.
constexpr std::uint64_t kTlsRefusedCost = 60;
constexpr std::uint64_t kTlsRefusedBurst = 10 * kTlsRefusedCost;
constexpr std::uint64_t kTlsRefusedRefillPerSecond = 1;

std::string tlsRefusedDetail(const http::TlsRefusal& r, std::uint64_t held) {
  std::string detail = "from=" + r.client + " fingerprint=" + (r.fingerprint.empty() ? "none" : r.fingerprint) +
                       " reason=" + r.why.text();
  if (held > 0) detail += " (" + std::to_string(held) + " earlier refusals not recorded)";
  return detail;
}

// How much longer than the grace (or, with applies still running, than the
// helper's deadline after it) the loop waits for requests to unwind before it
// stops regardless.
constexpr auto kUnwindLimit = std::chrono::seconds(2);
// Beyond that, how long the monitor gives a stopping worker before killing it.
constexpr auto kStopMargin = std::chrono::seconds(3);

Status bindListeners(const Config& cfg, Listeners& l) {
  std::string host = cfg.listenAddress.empty() ? std::string(kDefaultListenHost) : cfg.listenAddress;
  auto tcpAcceptor = http::listenTcp(l.ioc, host, cfg.listenPort, l.addr);
  if (!tcpAcceptor) return fail(tcpAcceptor.error());
  l.tcp.emplace(std::move(*tcpAcceptor));

  const std::string& socketPath = cfg.socketPath;
  if (auto ok = removeStaleSocket(socketPath); !ok) return ok;
  if (auto ok = makeDirs(dirName(socketPath), kSocketDirMode); !ok) return ok;
  auto unixAcceptor = http::listenUnix(l.ioc, socketPath);
  if (!unixAcceptor) return fail(unixAcceptor.error());
  l.local.emplace(std::move(*unixAcceptor));
  if (::chmod(socketPath.c_str(), kSocketMode) != 0) return fail(Error::fromErrno("chmod", socketPath, errno));
  return {};
}

// A reload is told on standard error, where the daemon's own output goes,
// and as the audit event with its system-log message.
void reportReload(SystemLog& systemLog, const Config& cfg, const std::string& detail, const Clock& clock) {
  std::fprintf(stderr, "%s: reload: %s\n", std::string(kProgramName).c_str(), detail.c_str());
  audit(systemLog, cfg.auditFile, "reload", detail, clock());
}

std::string stopDetail(StopToken stop, const Status& served) {
  if (!served) return "failed: " + served.error().text();
  std::string why = stop.reason();
  return why.empty() ? "stopped on request" : "stopped on " + why;
}

// One process: the reload runs on the serving loop itself, between requests.
void reloadInProcess(const Reloads& reloads, Config& running, Listeners& l, SystemLog& systemLog, const Clock& clock) {
  auto r = readReload(reloads.configPath, running);
  if (!r) return reportReload(systemLog, running, reloadFailedDetail(r.error()), clock);
  auto loaded = loadedFrom(r->material, r->next.syncRole);
  if (!loaded) return reportReload(systemLog, running, reloadFailedDetail(loaded.error()), clock);
  l.loaded = std::move(*loaded);
  running = std::move(r->next);
  reportReload(systemLog, running, reloadedDetail(reloads.configPath, *r), clock);
}

Status serveInOneProcess(StopToken stop, const Config& cfg, const Clock& clock, Listeners& l, const Reloads& reloads) {
  // What the operations use (helper, audit file) is the reloaded configuration.
  Config running = cfg;
  auto nonces = newNonceStore(running.nonceFile);
  SystemLog systemLog;
  auto ops = directOps(running, *nonces, systemLog, clock);
  audit(systemLog, running.auditFile, "start", "listening on " + l.addr, clock());
  ReloadCallback onReload(reloads.token, [&] {
    asio::post(l.ioc, [&] { reloadInProcess(reloads, running, l, systemLog, clock); });
  });
  auto served = serveListeners(l, *ops, clock, stop);
  Status result = served ? Status{} : Status(fail(served.error()));
  audit(systemLog, running.auditFile, "stop", stopDetail(stop, result), clock());
  if (served && *served) removeSocket(running.socketPath);
  return result;
}

// The separated daemon's reload: the monitor reads and checks the files, the
// worker takes the material over, and only then does the monitor use the new
// configuration for its own operations.
class SeparatedReload final : public MonitorReload {
 public:
  SeparatedReload(std::string configPath, Config& running, SystemLog& systemLog, const Clock& clock)
      : configPath_(std::move(configPath)), running_(running), systemLog_(systemLog), clock_(clock) {}

  std::optional<privmsg::Reload> prepare() override {
    auto r = readReload(configPath_, running_);
    if (!r) return refused(r.error());
    if (auto ok = withinBounds(*r); !ok) return refused(ok.error());
    privmsg::Reload m{r->material.chainPem, r->material.keyPem, r->material.peerDer, r->next.syncRole};
    pending_ = std::move(*r);
    return m;
  }

  void finish(const privmsg::ReloadDone& done) override {
    if (!pending_) return;
    if (done.ok) {
      running_ = pending_->next;
      reportReload(systemLog_, running_, reloadedDetail(configPath_, *pending_), clock_);
    } else {
      reportReload(systemLog_, running_, reloadFailedDetail(Error(done.text)), clock_);
    }
    pending_.reset();
  }

 private:
  std::nullopt_t refused(const Error& why) {
    reportReload(systemLog_, running_, reloadFailedDetail(why), clock_);
    return std::nullopt;
  }

  // What the worker would refuse to decode must not reach it: it would take
  // the message for a broken channel and stop.
  Status withinBounds(Reloading& r) const {
    auto tooLarge = [](std::string_view what, const std::string& path) {
      return fail(std::string(what) + path + " is larger than " + std::to_string(privmsg::kMaxMaterialBytes) + " bytes");
    };
    if (r.material.chainPem.size() > privmsg::kMaxMaterialBytes) return tooLarge("cannot load node certificate: ", r.next.certFile);
    if (r.material.keyPem.size() > privmsg::kMaxMaterialBytes) return tooLarge("cannot load node certificate: ", r.next.keyFile);
    if (r.material.peerDer.size() > privmsg::kMaxMaterialBytes)
      return tooLarge("cannot load enrolled peer certificate: ", r.next.peerCertFile);
    if (r.next.syncRole.size() > privmsg::kMaxSyncRoleBytes) r.next.syncRole.resize(privmsg::kMaxSyncRoleBytes);
    return {};
  }

  std::string configPath_;
  Config& running_;
  SystemLog& systemLog_;
  const Clock& clock_;
  std::optional<Reloading> pending_;
};

// Exit statuses of the worker; the monitor names them in its error.
constexpr int kWorkerFailed = 1;
constexpr int kWorkerLostMonitor = 2;

// The worker's whole life, in the child of the fork: give up root, then serve
// with the monitor doing the privileged operations.
int runWorker(Listeners& l, int channel, const Clock& clock, const Confinement& c) {
  // The child must not share the parent's event queue (epoll) or lose it (kqueue).
  l.ioc.notify_fork(asio::execution_context::fork_child);
  // The worker stops when the monitor says so, in order, whatever signal mask
  // it inherited.
  ignoreStopSignals();
  MonitorClient ops(l.ioc, channel);
  if (auto ok = confine(c); !ok) {
    ops.sendFailure("cannot drop privileges: " + ok.error().text());
    return kWorkerFailed;
  }
  StopSource stop;
  ops.onReload([&l](privmsg::Reload m) {
    auto loaded = loadedFrom(tls::ServerMaterial{std::move(m.chainPem), std::move(m.keyPem), std::move(m.peerDer)},
                             std::move(m.syncRole));
    if (!loaded) return privmsg::ReloadDone{false, loaded.error().text()};
    l.loaded = std::move(*loaded);
    return privmsg::ReloadDone{true, {}};
  });
  ops.start([&] { stop.requestStop(); }, [&] { l.ioc.stop(); });
  auto served = serveListeners(l, ops, clock, stop.token());
  if (ops.lost()) return kWorkerLostMonitor;
  if (!served) {
    ops.sendFailure(served.error().text());
    return kWorkerFailed;
  }
  return 0;
}

Result<std::pair<int, int>> channelPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return fail("socketpair: " + systemMessage(errno));
  // Neither end may reach a helper.
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
  return std::pair{fds[0], fds[1]};
}

Status serveSeparated(StopToken stop, const Config& cfg, const Clock& clock, std::unique_ptr<Listeners> l,
                      const Confinement& c, const Reloads& reloads) {
  auto channel = channelPair();
  if (!channel) return fail(channel.error());
  // Written before the worker exists, as soon after binding as in one process:
  // a client that finds the listeners up finds this line too.
  SystemLog systemLog;
  audit(systemLog, cfg.auditFile, "start", "listening on " + cfg.listenAddr(), clock());
  auto [monitorEnd, workerEnd] = *channel;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(monitorEnd);
    ::close(workerEnd);
    return fail("fork: " + systemMessage(err));
  }
  // The worker leads a group of its own, which the monitor ends whole: set on
  // both sides of the fork, so that it is there before either relies on it.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(monitorEnd);
    // _exit: the parent's exit handlers and buffers are not the worker's.
    ::_exit(runWorker(*l, workerEnd, clock, c));
  }
  ::setpgid(pid, pid);
  ::close(workerEnd);
  // The monitor keeps neither the listeners nor the key.
  l.reset();
  Config running = cfg;
  auto nonces = newNonceStore(running.nonceFile);
  auto ops = directOps(running, *nonces, systemLog, clock);
  SeparatedReload reload(reloads.configPath, running, systemLog, clock);
  auto served = runMonitor(pid, monitorEnd, *ops, clock, stop, kShutdownGrace + kHelperDeadline + kUnwindLimit + kStopMargin,
                           reloads.token, &reload);
  audit(systemLog, running.auditFile, "stop", stopDetail(stop, served), clock());
  if (served) removeSocket(running.socketPath);
  return served;
}

}  // namespace

Status validateRequest(const Request& req, TimePoint now) {
  if (req.schemaVersion != kSchemaVersion) return fail("unsupported schema version");
  if (req.product != kProduct) return fail("unexpected product");
  if (req.nodeID.size() > kMaxNodeIDBytes || trimWhiteSpace(req.nodeID).empty()) return fail("invalid node identity");
  if (trimWhiteSpace(req.digest).empty()) return fail("missing configuration digest");
  auto sentAt = parseTime(req.sentAt);
  if (!sentAt) return fail("invalid sent_at");
  if (*sentAt > now + kClockWindow || *sentAt < now - kClockWindow)
    return fail("sent_at outside the accepted clock window");
  auto digest = ha::digest(req.config);
  if (!digest) return fail(digest.error());
  if (*digest != req.digest) return fail("configuration digest mismatch");
  return {};
}

Result<Loaded> loadedFrom(const tls::ServerMaterial& material, std::string syncRole) {
  auto built = tls::serverContext(material);
  if (!built) return fail(built.error());
  return Loaded{std::make_shared<asio::ssl::context>(built->ctx.release()), std::move(built->fingerprints),
                std::move(syncRole)};
}

Result<std::unique_ptr<Listeners>> openListeners(const Config& cfg) {
  auto material = tls::readServerMaterial(cfg.certFile, cfg.keyFile, cfg.peerCertFile);
  if (!material) return fail(material.error());
  auto loaded = loadedFrom(*material, cfg.syncRole);
  if (!loaded) return fail(loaded.error());
  auto l = std::make_unique<Listeners>();
  l->loaded = std::move(*loaded);
  l->nodeID = nodeIdentity();
  l->addr = cfg.listenAddr();
  l->socketPath = cfg.socketPath;
  l->runAs = cfg.runAs;
  l->nonceFile = cfg.nonceFile;
  if (auto ok = bindListeners(cfg, *l); !ok) return fail(ok.error());
  return l;
}

Result<bool> serveListeners(Listeners& l, PrivilegedOps& ops, const Clock& clock, StopToken stop) {
  asio::io_context& ioc = l.ioc;
  ApplyRuns applies(ioc);
  ConfirmationKeeper keeper(ioc, ops, clock);
  asio::co_spawn(ioc, keeper.start(), asio::detached);
  const Endpoints peerServer{ops, clock, applies, false, l.nodeID, keeper, l};
  const Endpoints localServer{ops, clock, applies, true, l.nodeID, keeper, l};
  std::optional<Error> failure;
  auto onError = [&](Error e) {
    if (!failure) failure = std::move(e);
    ioc.stop();
  };
  RateLimit refusals(kTlsRefusedBurst, kTlsRefusedRefillPerSecond);
  auto onRefused = [&](http::TlsRefusal r) {
    if (!refusals.admit(RateLimit::TimePoint::clock::now(), kTlsRefusedCost)) return;
    asio::co_spawn(ioc, ops.audit("tls_refused", tlsRefusedDetail(r, refusals.takeDropped())), asio::detached);
  };
  auto tlsListener = http::tlsServer(
      std::move(*l.tcp), [&l] { return l.loaded.tls; }, handlerOf(peerServer), onRefused);
  auto unixListener = http::unixServer(std::move(*l.local), handlerOf(localServer));
  tlsListener->start(onError);
  unixListener->start(onError);

  asio::steady_timer unwind(ioc);
  int draining = 2;
  bool drained = false;
  auto onDrained = [&] {
    if (--draining > 0) return;
    // Applies whose clients left have no connection to wait for.
    applies.whenIdle([&] {
      drained = true;
      ioc.stop();
    });
  };
  // Requests are cut at the grace and given kUnwindLimit to unwind; applies
  // still running then get up to the helper's deadline more.
  bool extended = false;
  std::function<void(const boost::system::error_code&)> onUnwindLimit = [&](const boost::system::error_code& ec) {
    if (ec) return;
    if (extended || applies.idle()) return ioc.stop();
    extended = true;
    unwind.expires_at(unwind.expiry() + kHelperDeadline);
    unwind.async_wait(onUnwindLimit);
  };
  auto shutdown = [&] {
    // A revert does not start while the daemon stops: the window is on disk,
    // and the next start reverts at once.
    keeper.stop();
    auto deadline = http::Clock::now() + kShutdownGrace;
    tlsListener->shutdown(deadline, onDrained);
    unixListener->shutdown(deadline, onDrained);
    unwind.expires_at(deadline + kUnwindLimit);
    unwind.async_wait(onUnwindLimit);
  };
  StopCallback onStop(stop, [&] { asio::post(ioc, shutdown); });
  ioc.run();
  if (failure) return fail(*failure);
  return drained;
}

Status serve(StopToken stop, const Config& cfg, Clock clock, const Reloads& reloads) {
  if (cfg.runAs.empty()) {
    std::fprintf(stderr, "%s: run_as is empty: serving in one process, without privilege separation\n",
                 std::string(kProgramName).c_str());
    auto listeners = openListeners(cfg);
    if (!listeners) return fail(listeners.error());
    return serveInOneProcess(stop, cfg, clock, **listeners, reloads);
  }
  // Before anything is bound: a wrong user or root directory leaves no trace.
  auto confinement = confinementFor(cfg.runAs, kWorkerRoot);
  if (!confinement) return fail(confinement.error());
  auto listeners = openListeners(cfg);
  if (!listeners) return fail(listeners.error());
  return serveSeparated(stop, cfg, clock, std::move(*listeners), *confinement, reloads);
}

}  // namespace ha
