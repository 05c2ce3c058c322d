// The commands that look at both nodes of the pair: state, status, sync, diff.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "ha/cert.h"
#include "ha/confirm.h"
#include "ha/history.h"
#include "ha/diff.h"
#include "ha/enrol.h"
#include "ha/localclient.h"
#include "ha/outdated.h"
#include "ha/peer.h"
#include "ha/perfdata.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
using ha::json::Object;
using ha::json::Value;

constexpr auto kStateDeadline = 35s;
constexpr auto kStatusDeadline = 40s;
constexpr auto kSyncDeadline = 120s;
constexpr auto kDiffDeadline = kStatusDeadline;
// status --check warns this long before a certificate of the pair expires.
constexpr auto kExpiryWarning = std::chrono::hours(24 * 30);
// status --check answers within this, inside a monitoring system's usual limit.
constexpr std::int64_t kCheckTimeoutDefault = 10;
constexpr std::int64_t kCheckTimeoutMax = 3600;

constexpr int kDiffers = 1;  // like diff(1)

// The status codes monitoring plugins report.
enum class Check : int { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr std::string_view kCheckNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

Value pendingItems(const ha::Response& r) {
  ha::json::Array items;
  if (r.pending)
    for (const auto& p : *r.pending) items.emplace_back(p);
  return items;
}

bool isPending(const ha::Response& r) { return r.status == "pending" || r.state == "pending" || (r.pending && !r.pending->empty()); }

// ---------------------------------------------------------------------------
// status --check

struct Finding {
  Check level;
  std::string text;
};

class Findings {
 public:
  void add(Check level, std::string text) { list_.push_back({level, std::move(text)}); }
  Check worst() const {
    Check w = Check::kOK;
    for (const auto& f : list_) w = std::max(w, f.level);
    return w;
  }
  // Worst first, so that a line cut short by the monitoring system keeps what matters.
  std::string summary() const {
    std::vector<Finding> sorted = list_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Finding& a, const Finding& b) { return a.level > b.level; });
    std::string out;
    for (const auto& f : sorted) {
      if (!out.empty()) out += "; ";
      out += f.text;
    }
    return out;
  }

 private:
  std::vector<Finding> list_;
};

void checkCertificate(Findings& findings, std::string_view which, const ha::Result<ha::CertDescription>& d,
                      ha::TimePoint now) {
  if (!d) return findings.add(Check::kCritical, std::string(which) + ": " + d.error().text());
  auto notAfter = ha::parseTime(d->notAfter);
  if (!notAfter) return findings.add(Check::kCritical, std::string(which) + ": " + notAfter.error().text());
  if (*notAfter <= now) return findings.add(Check::kCritical, std::string(which) + " expired at " + d->notAfter);
  if (*notAfter - now <= kExpiryWarning) findings.add(Check::kWarning, std::string(which) + " expires at " + d->notAfter);
}

void checkPending(Findings& findings, std::string_view which, const ha::Response& r) {
  if (!isPending(r)) return;
  std::string text = std::string(which) + " apply pending";
  if (r.pending && !r.pending->empty()) {
    const char* separator = ": ";
    for (const auto& item : *r.pending) {
      text += separator + item;
      separator = ", ";
    }
  }
  findings.add(Check::kWarning, text);
}

// This node's history member, read from its own files: it needs no daemon.
ha::Result<Object> localHistory(const ha::Config& cfg) {
  const std::string dir = ha::historyDir(cfg);
  auto newest = ha::newestHistoryEntry(dir);
  if (!newest) return std::unexpected(newest.error());
  auto window = ha::readConfirmationState(ha::confirmationPath(dir));
  if (!window) return std::unexpected(window.error());
  return ha::historyMember(*newest, *window);
}

// A change waiting for its confirmation, or one taken back by itself: the
// pair runs on a configuration nobody has settled on.
void checkHistory(Findings& findings, std::string_view which, const Value& history) {
  const auto text = [](const Value* v, std::string_view name) {
    const Value* m = v ? v->find(name) : nullptr;
    return m && m->isString() ? std::string(m->asString()) : std::string();
  };
  const auto number = [](const Value* v, std::string_view name) {
    const Value* m = v ? v->find(name) : nullptr;
    return m && m->kind() == ha::json::Kind::Number ? std::to_string(static_cast<std::int64_t>(m->asNumber()))
           : m && m->kind() == ha::json::Kind::Int  ? std::to_string(m->asInt())
                                                    : std::string("?");
  };
  const auto present = [](const Value* v) { return v && !v->isNull(); };
  const Value* pending = history.find("confirmation");
  if (present(pending))
    findings.add(Check::kWarning, std::string(which) + " confirmation pending until " + text(pending, "deadline") +
                                      " (change " + number(pending, "seq") + " from " + text(pending, "sender") + ")");
  const Value* revert = history.find("last_revert");
  if (present(revert))
    findings.add(Check::kWarning, std::string(which) + " reverted change " + number(revert, "change") + " at " +
                                      text(revert, "time") + " (" + text(revert, "status") + ")");
}

// The peer's history member: the three members of its answer.
ha::Result<Object> peerHistoryMember(const ha::Config& cfg, ha::Deadline deadline) {
  auto answer = ha::peerHistory(cfg, deadline);
  if (!answer) return std::unexpected(answer.error());
  Object out;
  for (std::string_view name : {"confirmation", "last_revert", "newest"}) {
    const Value* m = answer->find(name);
    out.emplace(std::string(name), m ? *m : Value(nullptr));
  }
  return out;
}

// Plugin output is one line; a stray bar would start performance data.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '|') c = '/';
  }
  return text;
}

// Two nodes that are one to the protocol: each takes the other's pushes for
// its own, and the nonces and history cannot tell them apart.
void checkSameNode(Findings& findings, const ha::Response& local, const ha::Response& peer) {
  if (local.nodeID == peer.nodeID)
    findings.add(Check::kCritical, "both nodes carry the same node identity " + local.nodeID);
}

// Read from the files: it needs neither daemon.
void checkSameCertificate(Findings& findings, const ha::Config& cfg) {
  auto mine = ha::describeNodeCertificate(cfg.certFile);
  auto theirs = ha::describeCertificate(cfg.peerCertFile);
  if (mine && theirs && mine->fingerprint == theirs->fingerprint)
    findings.add(Check::kCritical, "both nodes carry the same certificate " + mine->fingerprint);
}

// Two primaries push over each other; two secondaries leave nobody to push.
void checkRoles(Findings& findings, const ha::Config& cfg, const std::optional<std::string>& peerRole) {
  if (peerRole && *peerRole == cfg.syncRole && *peerRole != "any")
    findings.add(Check::kWarning, "both nodes are " + *peerRole);
}

// "unknown" from a peer too old to say, or one that did not answer the question.
std::string peerRoleText(const ha::Result<std::optional<std::string>>& role) {
  return role && *role ? **role : std::string("unknown");
}

// ---------------------------------------------------------------------------
// What the daemon has loaded, against the files

constexpr std::string_view kLoadedUnknown =
    "the daemon does not say what it has loaded: it is older than this program";

ha::OnDisk onDisk(const ha::Result<ha::CertDescription>& node, const ha::Result<ha::CertDescription>& peer) {
  return {node ? node->fingerprint : std::string(), peer ? peer->fingerprint : std::string()};
}

ha::Result<ha::CertDescription> enrolledCertificate(const ha::Config& cfg) {
  if (cfg.peerCertFile.empty()) return std::unexpected(ha::Error(std::string(ha::kNotEnrolled)));
  return ha::describeCertificate(cfg.peerCertFile);
}

struct DaemonLoaded {
  ha::LoadedAnswer answer;
  ha::Outdated outdated;
};

// An error says why it cannot be told: a daemon that is not running, or one
// too old to say, is no difference. Only a daemon that answered its state is
// asked: one that did not would spend the time the peer's questions need.
ha::Result<DaemonLoaded> daemonLoaded(const ha::Config& cfg, const ha::Outcome<ha::Response>& state,
                                      const ha::OnDisk& disk, ha::Deadline deadline) {
  if (!state.value) return std::unexpected(*state.error);
  auto loaded = ha::localLoaded(cfg, deadline);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(ha::Error(std::string(kLoadedUnknown)));
  auto outdated = ha::compareLoaded(**loaded, cfg, disk);
  return DaemonLoaded{std::move(**loaded), std::move(outdated)};
}

std::string reloadNeeded(const ha::Outdated& o) { return "reload needed: " + joinedWith(o.reloadNeeded, ", "); }
std::string restartNeeded(const ha::Outdated& o) { return "restart needed: " + joinedWith(o.restartNeeded, ", "); }

// "reload needed: peer certificate; restart needed: listen_port".
std::string outdatedText(const ha::Outdated& o) {
  std::vector<std::string> parts;
  if (!o.reloadNeeded.empty()) parts.push_back(reloadNeeded(o));
  if (!o.restartNeeded.empty()) parts.push_back(restartNeeded(o));
  return joinedWith(parts, "; ");
}

// A certificate the daemon holds where the peer, which answered, uses the
// file's: one direction of the pair is refused until the reload.
void checkOutdated(Findings& findings, const ha::Outdated& o, bool peerAnswered) {
  if (!o.reloadNeeded.empty())
    findings.add(o.certificates() && peerAnswered ? Check::kCritical : Check::kWarning,
                 reloadNeeded(o) + " (" + std::string(kReloadService) + ")");
  if (!o.restartNeeded.empty())
    findings.add(Check::kWarning, restartNeeded(o) + " (" + std::string(kRestartService) + ")");
}

ha::json::Array textArray(const std::vector<std::string>& items) {
  ha::json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// The certificates the daemon serves with, and what a reload or a restart would change.
Object loadedMember(const DaemonLoaded& d) {
  return {{"node_fingerprint", d.answer.nodeFingerprint},
          {"peer_fingerprint", d.answer.peerFingerprint},
          {"reload_needed", textArray(d.outdated.reloadNeeded)},
          {"restart_needed", textArray(d.outdated.restartNeeded)}};
}

// ---------------------------------------------------------------------------
// Reads that ran out of time

// The reads beyond the peer's state that the command's deadline cut off,
// named as the document names them: what they would have shown is not known,
// and must not pass for nothing to show.
class LateReads {
 public:
  explicit LateReads(ha::Deadline deadline) : deadline_(deadline) {}
  template <class T>
  void note(const ha::Result<T>& read, std::string_view name) {
    if (!read && std::chrono::steady_clock::now() >= deadline_) names_.emplace_back(name);
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  ha::Deadline deadline_;
  std::vector<std::string> names_;
};

// ---------------------------------------------------------------------------
// Performance data

std::optional<std::int64_t> daysLeft(const ha::Result<ha::CertDescription>& d, ha::TimePoint now) {
  if (!d) return std::nullopt;
  auto notAfter = ha::parseTime(d->notAfter);
  if (!notAfter) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(*notAfter - now).count();
}

// The newest entry of a history member that came from the other node.
std::optional<ha::TimePoint> receivedAt(const Value* history) {
  const Value* newest = history ? history->find("newest") : nullptr;
  const Value* sender = newest ? newest->find("sender") : nullptr;
  const Value* time = newest ? newest->find("time") : nullptr;
  if (!sender || !sender->isString() || sender->asString() == ha::kLocalSender || !time || !time->isString())
    return std::nullopt;
  auto at = ha::parseTime(time->asString());
  return at ? std::optional(*at) : std::nullopt;
}

// Each node's history names the newest push it received: this node's one
// from the peer, the peer's one from this node. The later of the two.
std::optional<std::int64_t> secondsSinceLastPush(const Value* local, const Value* peer, ha::TimePoint now) {
  auto mine = receivedAt(local);
  auto theirs = receivedAt(peer);
  if (!mine && !theirs) return std::nullopt;
  const ha::TimePoint last = std::max(mine.value_or(ha::TimePoint::min()), theirs.value_or(ha::TimePoint::min()));
  // The peer's stamp comes from the peer's clock, which may run ahead.
  return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(now - last).count());
}

struct CheckData {
  std::optional<std::int64_t> localCertDays, peerCertDays, drift, lastPushSeconds, differingPaths;
};

std::string checkPerfData(const CheckData& d) {
  const std::string expiryWarning = std::to_string(std::chrono::floor<std::chrono::days>(kExpiryWarning).count()) + ":";
  // Thresholds in the format's ranges: below 30 days warns, below 0 is expired; any drift warns.
  const ha::PerfDatum data[] = {
      {.label = "local_cert_days", .value = d.localCertDays, .warn = expiryWarning, .crit = "0:"},
      {.label = "peer_cert_days", .value = d.peerCertDays, .warn = expiryWarning, .crit = "0:"},
      {.label = "drift", .value = d.drift, .warn = "0", .min = 0, .max = 1},
      {.label = "last_push_seconds", .value = d.lastPushSeconds, .unit = "s", .min = 0},
      {.label = "differing_paths", .value = d.differingPaths, .warn = "0", .min = 0},
  };
  return ha::formatPerfData(data);
}

// "configurations differ in 2 paths": how far apart, where both sections are known.
std::string driftText(std::optional<std::int64_t> paths) {
  std::string text = "configurations differ";
  if (paths && *paths > 0) text += " in " + std::to_string(*paths) + (*paths == 1 ? " path" : " paths");
  return text;
}

// The paths a sync would change, when both states carried their configuration.
std::optional<std::int64_t> differingPaths(const ha::Response& local, const ha::Response& peer) {
  if (!local.config || !peer.config) return std::nullopt;
  return static_cast<std::int64_t>(ha::changeCount(ha::diffConfigs(*peer.config, *local.config, false)));
}

// The performance data go after the bar, which the text itself never holds.
int printCheck(Check level, const std::string& text, const std::string& perfData = {}) {
  std::string line = oneLine("TALVO-HA " + std::string(kCheckNames[static_cast<int>(level)]) + " - " + text);
  if (!perfData.empty()) line += " | " + perfData;
  printText(line + "\n");
  return static_cast<int>(level);
}

// A peer that took the whole timeout failed by silence, whatever the
// transport's own words for it.
std::string peerFailure(const ha::Error& error, ha::Deadline deadline, std::int64_t timeoutSeconds) {
  if (std::chrono::steady_clock::now() >= deadline)
    return "peer did not answer within " + std::to_string(timeoutSeconds) + " s";
  return "peer: " + error.text();
}

int statusCheck(const Context& ctx, std::int64_t timeoutSeconds) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printCheck(Check::kUnknown, cfg.error().text());
  const ha::TimePoint now = ctx.clock();
  const ha::Deadline deadline = ha::deadlineAfter(std::chrono::seconds(timeoutSeconds));
  Findings findings;
  LateReads late(deadline);
  CheckData data;

  auto local = ha::localStatus(*cfg, deadline);
  if (!local.ok()) findings.add(Check::kCritical, "local: " + local.error->text());
  const auto nodeCert = ha::describeNodeCertificate(cfg->certFile);
  const auto peerCert = enrolledCertificate(*cfg);
  auto loaded = daemonLoaded(*cfg, local, onDisk(nodeCert, peerCert), deadline);
  late.note(loaded, "loaded");
  checkCertificate(findings, "node certificate", nodeCert, now);
  data.localCertDays = daysLeft(nodeCert, now);

  std::optional<ha::Response> peer;
  if (!ha::peerEnrolled(*cfg)) {
    findings.add(Check::kCritical, std::string(ha::kNotEnrolled));
  } else {
    checkCertificate(findings, "peer certificate", peerCert, now);
    data.peerCertDays = daysLeft(peerCert, now);
    checkSameCertificate(findings, *cfg);
    auto state = ha::peerState(*cfg, deadline);
    if (state) {
      peer = std::move(*state);
    } else {
      findings.add(Check::kCritical, peerFailure(state.error(), deadline, timeoutSeconds));
    }
  }
  if (local.ok() && peer) {
    const bool drift = local.value->digest != peer->digest;
    data.drift = drift ? 1 : 0;
    data.differingPaths = differingPaths(*local.value, *peer);
    if (drift) findings.add(Check::kWarning, driftText(data.differingPaths));
  }
  for (auto& w : ha::peerAddressWarnings(cfg->peerAddress, cfg->peerCertFile)) findings.add(Check::kWarning, std::move(w));
  if (local.ok() && peer) checkSameNode(findings, *local.value, *peer);
  if (loaded) checkOutdated(findings, loaded->outdated, peer.has_value());
  if (peer) {
    auto role = ha::peerSyncRole(*cfg, deadline);
    late.note(role, "peer_sync_role");
    checkRoles(findings, *cfg, role ? *role : std::nullopt);
  }
  if (local.ok()) checkPending(findings, "local", *local.value);
  if (peer) checkPending(findings, "peer", *peer);
  std::optional<Value> localHistoryValue, peerHistoryValue;
  if (auto history = localHistory(*cfg)) {
    localHistoryValue = Value(std::move(*history));
    checkHistory(findings, "local", *localHistoryValue);
  }
  if (peer) {
    auto history = peerHistoryMember(*cfg, deadline);
    late.note(history, "peer_history");
    if (history) {
      peerHistoryValue = Value(std::move(*history));
      checkHistory(findings, "peer", *peerHistoryValue);
    }
  }
  data.lastPushSeconds = secondsSinceLastPush(localHistoryValue ? &*localHistoryValue : nullptr,
                                              peerHistoryValue ? &*peerHistoryValue : nullptr, now);
  if (!late.names().empty())
    findings.add(Check::kWarning,
                 "not read within " + std::to_string(timeoutSeconds) + " s: " + joinedWith(late.names(), ", "));

  const Check level = findings.worst();
  const std::string perfData = checkPerfData(data);
  if (level == Check::kOK)
    return printCheck(level, "both daemons up, configurations equal (digest " + peer->digest + ")", perfData);
  return printCheck(level, findings.summary(), perfData);
}

}  // namespace

int commandState(Args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  auto local = ha::localStatus(*cfg, ha::deadlineAfter(kStateDeadline));
  if (!local.ok()) {
    Object doc = failureDocument(local.error->text());
    doc.emplace("config", publicConfig(*cfg));
    addHint(doc, local.error->text(), hintFor(*local.error));
    printJSON(doc);
    return kFailed;
  }
  printJSON(Object{{"ok", true},
                   {"local", ha::toValue(*local.value)},
                   {"config", publicConfig(*cfg)},
                   {"identity", identityInfo(*cfg)}});
  return kOK;
}

int commandStatus(Args args, const Context& ctx) {
  if (valueMissingAtEnd(args, "timeout")) return printFailure("option --timeout needs a value", kUsage);
  if (auto [text, found] = optionValue(args, "timeout"); found) {
    if (!hasFlag(args, "check")) return printFailure("--timeout goes with --check", kUsage);
    auto seconds = positiveNumber(text);
    if (!seconds || *seconds > kCheckTimeoutMax)
      return printFailure("--timeout: expected a whole number of seconds from 1 to " + std::to_string(kCheckTimeoutMax) +
                              ", got " + text,
                          kUsage);
    return statusCheck(ctx, *seconds);
  }
  if (hasFlag(args, "check")) return statusCheck(ctx, kCheckTimeoutDefault);
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // One deadline for every call below: the command as a whole answers within it.
  ha::Deadline deadline = ha::deadlineAfter(kStatusDeadline);
  Object doc{{"ok", false}, {"config", publicConfig(*cfg)}, {"identity", identityInfo(*cfg)}, {"sync_role", cfg->syncRole}};
  // One hint, for the first failure: the one to mend first.
  std::optional<ha::Error> firstFailure;
  LateReads late(deadline);

  auto local = ha::localStatus(*cfg, deadline);
  if (local.ok()) {
    doc.emplace("local", ha::toValue(*local.value));
  } else {
    doc.emplace("local_error", local.error->text());
    firstFailure = *local.error;
  }
  auto loaded =
      daemonLoaded(*cfg, local, onDisk(ha::describeNodeCertificate(cfg->certFile), enrolledCertificate(*cfg)), deadline);
  late.note(loaded, "loaded");
  if (loaded) {
    doc.emplace("loaded", loadedMember(*loaded));
  } else {
    doc.emplace("loaded_error", loaded.error().text());
  }
  if (auto history = localHistory(*cfg)) {
    doc.emplace("local_history", std::move(*history));
  } else {
    doc.emplace("local_history_error", history.error().text());
  }
  auto finish = [&](int exitStatus) {
    if (!late.names().empty()) doc.emplace("not_read_in_time", textArray(late.names()));
    if (firstFailure) {
      addHint(doc, firstFailure->text(), hintFor(*firstFailure));
    } else if (loaded && !loaded->outdated.empty()) {
      addHint(doc, outdatedText(loaded->outdated), outdatedHint(loaded->outdated));
    }
    printJSON(doc);
    return exitStatus;
  };

  if (!ha::peerEnrolled(*cfg)) {
    doc.emplace("peer_error", ha::kNotEnrolled);
    if (!firstFailure) firstFailure = ha::Error(std::string(ha::kNotEnrolled));
    return finish(kFailed);
  }
  auto peer = ha::peerState(*cfg, deadline);
  if (!peer) {
    doc.emplace("peer_error", peer.error().text());
    addPeerErrors(doc, peer.error());
    if (!firstFailure) firstFailure = peer.error();
    return finish(kFailed);
  }
  doc.emplace("peer", ha::toValue(*peer));
  auto role = ha::peerSyncRole(*cfg, deadline);
  late.note(role, "peer_sync_role");
  doc.emplace("peer_sync_role", peerRoleText(role));
  if (!role) doc.emplace("peer_sync_role_error", role.error().text());
  auto history = peerHistoryMember(*cfg, deadline);
  late.note(history, "peer_history");
  if (history) {
    doc.emplace("peer_history", std::move(*history));
  } else {
    doc.emplace("peer_history_error", history.error().text());
  }

  auto diagnostics = ha::peerDiagnostics(*cfg, deadline);
  late.note(diagnostics, "peer_diagnostics");
  if (diagnostics) {
    doc.emplace("peer_diagnostics", *diagnostics ? Value(**diagnostics) : Value(nullptr));
  } else {
    doc.emplace("peer_diagnostics_error", diagnostics.error().text());
    addPeerErrors(doc, diagnostics.error());
    if (!firstFailure) firstFailure = diagnostics.error();
  }

  doc.emplace("drift", local.ok() && local.value->digest != peer->digest);
  doc["ok"] = true;
  return finish(kOK);
}

int commandSync(Args args, const Context& ctx) {
  if (valueMissingAtEnd(args, "confirm")) return printFailure("option --confirm needs a value", kUsage);
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  ha::PushOptions options{
      .dryRun = hasFlag(args, "dry-run"), .ifChanged = hasFlag(args, "if-changed"), .force = hasFlag(args, "force")};
  options.autoConfirm = !hasFlag(args, "no-auto-confirm");
  if (auto [text, found] = optionValue(args, "confirm"); found) {
    auto seconds = positiveNumber(text);
    auto window = ha::confirmWindow(seconds.value_or(0));
    if (!window) return printFailure("--confirm: " + window.error().text(), kUsage);
    options.confirm = *window;
  } else if (!options.autoConfirm) {
    return printFailure("--no-auto-confirm goes with --confirm SECONDS", kUsage);
  }
  auto pushed = ha::push(*cfg, ha::deadlineAfter(kSyncDeadline), ctx.clock, options);

  Object doc{{"ok", pushed.ok()}, {"result", pushed.value ? ha::toValue(*pushed.value) : Value(nullptr)}};
  if (options.dryRun) doc.emplace("dry_run", true);
  if (pushed.diff) doc.emplace("diff", ha::toObject(*pushed.diff));
  if (pushed.unchanged) doc.emplace("unchanged", true);
  if (options.confirm && pushed.value)
    doc.emplace("confirm", Object{{"confirmed", pushed.confirmed}, {"seconds", static_cast<std::int64_t>(options.confirm->count())}});
  // A peer that holds the configuration back has not applied it: say so
  // beside the result rather than let it pass for a plain success.
  if (pushed.value && isPending(*pushed.value)) doc.emplace("pending", pendingItems(*pushed.value));
  if (!pushed.ok()) {
    doc.emplace("error", pushed.error->text());
    addPeerErrors(doc, *pushed.error);
    addHint(doc, pushed.error->text(), pushed.lostAnswer ? lostAnswerHint(*pushed.lostAnswer) : hintFor(*pushed.error));
    printJSON(doc);
    return kRefused;
  }
  printJSON(doc);
  return kOK;
}

int commandDiff(Args args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  const ha::Deadline deadline = ha::deadlineAfter(kDiffDeadline);
  auto fail = [&](const ha::Error& e, int exitStatus) {
    Object doc = failureDocument(e.text());
    doc.emplace("sync_role", cfg->syncRole);
    addPeerErrors(doc, e);
    addHint(doc, e.text(), hintFor(e));
    printJSON(doc);
    return exitStatus;
  };

  auto local = ha::localStatus(*cfg, deadline);
  if (!local.ok()) return fail(*local.error, kFailed);
  if (!ha::peerEnrolled(*cfg)) return fail(ha::Error(std::string(ha::kNotEnrolled)), kRefused);
  auto peer = ha::peerState(*cfg, deadline);
  if (!peer) return fail(peer.error(), kRefused);

  // A state answer always carries the configuration; a missing one compares as two absent sections.
  const auto diff = ha::diffConfigs(peer->config.value_or(ha::SharedConfig{}),
                                    local.value->config.value_or(ha::SharedConfig{}), hasFlag(args, "values"));
  const bool equal = diff.empty() && local.value->digest == peer->digest;
  printJSON(Object{{"diff", ha::toObject(diff)},
                   {"equal", equal},
                   {"local_digest", local.value->digest},
                   {"ok", true},
                   {"peer_digest", peer->digest},
                   {"sync_role", cfg->syncRole}});
  return equal ? kOK : kDiffers;
}

}  // namespace cli
