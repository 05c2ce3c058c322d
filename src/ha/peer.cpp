#include "ha/peer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ha/address.h"
#include "ha/audit.h"
#include "ha/cert.h"
#include "ha/hex.h"
#include "ha/httpclient.h"
#include "ha/loaded.h"
#include "ha/local.h"
#include "ha/tls.h"

namespace ha {

namespace {

using namespace std::chrono_literals;

constexpr httpclient::Limits kPeerLimits{.connect = 10s, .header = 15s, .overall = 30s};
// The wait for an apply's answer: as long as the peer's helper may run, and a margin.
constexpr auto kApplyAnswerWait = kHelperDeadline + 5s;
// Connecting and reading the answer's body keep the queries' time; only the
// wait for the answer is longer.
constexpr httpclient::Limits kApplyLimits{.connect = kPeerLimits.connect,
                                          .header = kApplyAnswerWait,
                                          .overall = kApplyAnswerWait + kPeerLimits.overall - kPeerLimits.header};
constexpr std::size_t kNonceBytes = 24;

// The failure of a query the peer did not answer with 200; its error
// record, when the body is one, goes along as a fact.
Error notAnswered(std::string text, std::string_view body) {
  Error e(std::move(text));
  if (auto record = decodeResponse(body); record && record->errors && !record->errors->empty())
    e.attach(PeerErrors{std::move(*record->errors)});
  return e;
}

// Everything a request to the peer needs. A command builds it once: the key
// pair is read and checked once and one context serves each of its requests,
// every one of them on a connection of its own.
struct PeerClient {
  tls::Context ctx;
  std::string authority;  // peer_address as enrolled, used verbatim in URLs
  PeerTarget target;      // the same reading of it as enrolment's
};

Result<PeerClient> peerClient(const Config& cfg) {
  // Read once: a second read could find another rotation's pair.
  auto pair = tls::loadKeyPair(cfg.certFile, cfg.keyFile);
  if (!pair) return fail(Error::wrap("cannot load node certificate: ", pair.error()));
  auto peer = readCertificate(cfg.peerCertFile);
  if (!peer) return fail(peer.error());
  auto ctx = tls::clientContext(**pair, *peer);
  if (!ctx) return fail(Error::wrap("cannot load node certificate: ", ctx.error()));

  return PeerClient{std::move(*ctx), cfg.peerAddress, peerTarget(cfg.peerAddress)};
}

Result<httpclient::Reply> send(const PeerClient& client, std::string_view method, std::string_view path,
                               std::string body, std::string_view contentType, Deadline deadline,
                               const httpclient::Limits& limits = kPeerLimits) {
  httpclient::Request req{method, "https://" + client.authority + std::string(path), client.authority,
                          std::string(path), contentType, std::move(body)};
  // The URL names no host: nothing to connect to.
  const PeerTarget& to = client.target;
  if (to.host.empty()) return fail(std::string(method) + " " + req.url + ": no host in request URL");
  return httpclient::tlsExchange(tls::shareContext(client.ctx), to.serverName, to.host, to.port, std::move(req), limits,
                                 deadline);
}

Result<Response> stateOf(const PeerClient& client, Deadline deadline) {
  auto reply = send(client, "GET", "/v1/state", {}, {}, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail(notAnswered(
        "peer returned HTTP " + std::to_string(reply->status) + ": " + std::string(trimWhiteSpace(reply->body)),
        reply->body));
  auto resp = decodeResponse(reply->body);
  if (!resp) return fail(resp.error());
  if (resp->schemaVersion != kSchemaVersion || resp->product != kProduct) return fail("peer protocol/version mismatch");
  return resp;
}

}  // namespace

Result<Response> peerState(const Config& cfg, Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  return stateOf(*client, deadline);
}

Result<std::optional<json::Object>> peerDiagnostics(const Config& cfg, Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  auto reply = send(*client, "GET", "/v1/diagnostics", {}, {}, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail(notAnswered("peer diagnostics returned HTTP " + std::to_string(reply->status), reply->body));

  std::optional<json::Object> diagnostics;
  const json::Field fields[] = {json::field("diagnostics", diagnostics)};
  if (auto st = json::decodeWholeRecord(reply->body, fields); !st) return fail(st.error());
  return diagnostics;
}

std::optional<SyncRole> parseSyncRole(std::string_view text) {
  if (text == "any") return SyncRole::Any;
  if (text == "primary") return SyncRole::Primary;
  if (text == "secondary") return SyncRole::Secondary;
  return std::nullopt;
}

bool peerEnrolled(const Config& cfg) { return !cfg.peerAddress.empty() && !cfg.peerCertFile.empty(); }

namespace {

// The role is checked before anything is read: a secondary that must not
// push has no business running the helper or calling the peer either.
std::optional<Error> roleRefusal(const Config& cfg, const PushOptions& options) {
  auto role = parseSyncRole(cfg.syncRole);
  if (!role) return Error("unknown sync_role \"" + cfg.syncRole + "\" (expected any, primary or secondary)");
  if (*role == SyncRole::Secondary && !options.force) return Error(std::string(kSecondaryRefused));
  return std::nullopt;
}

// An empty node (a fresh install, a store that was lost) must not wipe a full
// one. A peer state without a configuration counts as full unless its digest
// says it holds what this node holds.
bool emptyOverFull(const LocalStateResult& local, const Response& peer) {
  if (!isEmpty(local.config) || local.digest == peer.digest) return false;
  return !peer.config || !isEmpty(*peer.config);
}

std::string applyPath(const PushOptions& options) {
  if (!options.confirm) return "/v1/apply";
  return "/v1/apply-confirmed?seconds=" + std::to_string(options.confirm->count());
}

Outcome<Response> sendApply(const Config& cfg, const PeerClient& client, LocalStateResult local, const Response& peer,
                            Deadline deadline, const Clock& clock, const PushOptions& options) {
  const TimePoint now = clock();
  Request req = changeRequest(std::move(local.config), local.digest, peer.digest, now);
  auto body = encodeRequest(req);
  if (!body) return {.error = body.error()};

  // Once sent, the apply's answer gets its full wait, whatever is left of the caller's deadline.
  Deadline answerBy = std::max(deadline, deadlineAfter(kApplyLimits.overall));
  auto reply = send(client, "POST", applyPath(options), std::move(*body), "application/json", answerBy, kApplyLimits);
  if (!reply) return {.error = reply.error()};
  // An older peer routes no such path: it applied nothing.
  if (options.confirm && reply->status == 404) return {.error = Error(std::string(kPeerCannotConfirm))};

  auto resp = decodeResponse(reply->body);
  if (!resp) return {.error = Error("peer returned malformed response (HTTP " + std::to_string(reply->status) + ")")};
  if (reply->status == 200) {
    SystemLog systemLog;
    audit(systemLog, cfg.auditFile, "sync", "to=" + cfg.peerAddress + " status=" + resp->status + " digest=" + resp->digest,
          now);
    return {.value = std::move(*resp)};
  }
  Error refused("peer rejected synchronization: " + httpclient::joined(resp->errors, "; "));
  // An error answer (the request failed there) rather than a helper's verdict.
  if (resp->status == "error" && resp->errors && !resp->errors->empty()) refused.attach(PeerErrors{*resp->errors});
  return {.value = std::move(*resp), .error = std::move(refused)};
}

}  // namespace

namespace {

// Proof that the change did not cut the pair off: a fresh connection that
// reads the new digest back, then the confirmation of that change only.
Status confirmAfterPush(const Config& cfg, Deadline deadline, const std::string& digest) {
  auto state = peerState(cfg, deadline);
  if (!state) return fail(Error::wrap("cannot reach the peer again: ", state.error()));
  if (state->digest != digest) return fail("the peer holds " + state->digest + ", not the pushed " + digest);
  auto confirmed = peerConfirm(cfg, deadline, digest);
  if (!confirmed) return fail(confirmed.error());
  return {};
}

// The peer's state read again, with the queries' own limits: whether it holds what was sent.
LostAnswer landingOf(const Config& cfg, const std::string& sentDigest) {
  auto state = peerState(cfg, kNoDeadline);
  if (!state) return {.landing = Landing::Unknown, .stateError = state.error()};
  return {.landing = state->digest == sentDigest ? Landing::Applied : Landing::NotApplied};
}

PushOutcome attemptPush(const Config& cfg, Deadline deadline, const Clock& clock, const PushOptions& options) {
  if (auto refused = roleRefusal(cfg, options)) return {.error = std::move(*refused), .refused = true};
  auto local = httpclient::runBlocking(localState(cfg, deadline), "configuration helper failed: ");
  if (!local) return {.error = local.error()};
  if (!peerEnrolled(cfg)) return {.error = Error(std::string(kNotEnrolled))};
  auto client = peerClient(cfg);
  if (!client) return {.error = client.error()};
  auto peer = stateOf(*client, deadline);
  if (!peer) return {.error = peer.error()};

  PushOutcome out;
  if (options.dryRun) out.diff = diffConfigs(peer->config.value_or(SharedConfig{}), local->config, false);
  if (options.ifChanged && local->digest == peer->digest) {
    out.unchanged = true;
    return out;
  }
  if (!options.force && emptyOverFull(*local, *peer)) {
    out.error = Error(std::string(kEmptyOverFull));
    out.refused = true;
    return out;
  }
  if (options.dryRun) return out;

  const std::string sentDigest = local->digest;
  auto sent = sendApply(cfg, *client, std::move(*local), *peer, deadline, clock, options);
  // A peer that answered with a readable refusal refused; anything else failed.
  out.refused = sent.value.has_value() && sent.error.has_value();
  out.value = std::move(sent.value);
  out.error = std::move(sent.error);
  if (out.error && out.error->fact<httpclient::AnswerLost>()) out.lostAnswer = landingOf(cfg, sentDigest);
  if (out.error || !options.confirm || !options.autoConfirm) return out;
  if (auto confirmed = confirmAfterPush(cfg, deadline, out.value->digest); !confirmed) {
    out.error = Error("the push was applied but not confirmed: " + confirmed.error().text() +
                      "; the peer takes it back unless talvo-ha confirm reaches it in time");
  } else {
    out.confirmed = true;
  }
  return out;
}

}  // namespace

PushOutcome push(const Config& cfg, Deadline deadline, const Clock& clock, const PushOptions& options) {
  PushOutcome out = attemptPush(cfg, deadline, clock, options);
  // A dry run writes nothing, not even the audit trail: it changed nothing.
  if (out.error && !options.dryRun) {
    SystemLog systemLog;
    audit(systemLog, cfg.auditFile, out.refused ? "sync_refused" : "sync_failed",
          "to=" + cfg.peerAddress + " reason=" + out.error->text(), clock());
  }
  return out;
}

namespace {

// A small answer of the peer's own (not a Response): the object, or the
// peer's error entries.
Result<json::Value> peerObject(const Config& cfg, std::string_view method, std::string_view path, std::string body,
                               Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  const std::string_view contentType = body.empty() ? "" : "application/json";
  auto reply = send(*client, method, path, std::move(body), contentType, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status == 404) return fail("the peer does not know " + std::string(path) + " (HTTP 404)");
  if (reply->status != 200) {
    auto refused = decodeResponse(reply->body);
    if (!refused) return fail("peer returned HTTP " + std::to_string(reply->status));
    return fail(httpclient::joined(refused->errors, "; "));
  }
  return json::parse(reply->body);
}

}  // namespace

Result<json::Value> peerConfirm(const Config& cfg, Deadline deadline, std::string_view digest) {
  std::string body = json::encode(json::Value(json::Object{{"digest", json::Value(digest)}})).value_or("{}");
  return peerObject(cfg, "POST", "/v1/confirm", std::move(body), deadline);
}

Result<std::optional<std::string>> peerSyncRole(const Config& cfg, Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  auto reply = send(*client, "GET", kRolePath, {}, {}, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status == 404) return std::optional<std::string>();
  if (reply->status != 200) return fail("peer returned HTTP " + std::to_string(reply->status));
  auto role = decodeRoleAnswer(reply->body);
  if (!role) return fail(role.error());
  return std::optional<std::string>(role->syncRole);
}

Result<json::Value> peerHistory(const Config& cfg, Deadline deadline) {
  return peerObject(cfg, "GET", "/v1/history", {}, deadline);
}

Request changeRequest(SharedConfig config, std::string digest, std::string baseDigest, TimePoint now) {
  Request req = newRequest();
  req.nodeID = nodeIdentity();
  req.sentAt = formatTime(now);
  req.nonce = randomNonce(now);
  req.baseDigest = std::move(baseDigest);
  req.digest = std::move(digest);
  req.config = std::move(config);
  return req;
}

std::string randomNonce(TimePoint now) {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    return fingerprintString(std::to_string(ns.count()));
  }
  return hexLower(bytes);
}

}  // namespace ha
