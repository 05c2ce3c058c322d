#include "ha/peer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ha/audit.h"
#include "ha/cert.h"
#include "ha/hex.h"
#include "ha/httpclient.h"
#include "ha/local.h"
#include "ha/server.h"
#include "ha/tls.h"

namespace ha {

namespace {

using namespace std::chrono_literals;

constexpr httpclient::Limits kPeerLimits{.connect = 10s, .header = 15s, .overall = 30s};
constexpr std::size_t kNonceBytes = 24;

// Everything one request to the peer needs; built afresh for every operation so
// that certificate files are re-read and no connection is shared.
struct PeerClient {
  tls::Context ctx;
  std::string authority;   // peer_address as enrolled, used verbatim in URLs
  std::string serverName;  // sent and verified
  std::string host;        // where to connect
  std::string port;
};

Result<PeerClient> peerClient(const Config& cfg) {
  if (auto st = tls::checkKeyPair(cfg.certFile, cfg.keyFile); !st)
    return fail(Error::wrap("cannot load node certificate: ", st.error()));
  auto peer = readCertificate(cfg.peerCertFile);
  if (!peer) return fail(peer.error());
  auto ctx = tls::clientContext(cfg.certFile, cfg.keyFile, *peer);
  if (!ctx) return fail(Error::wrap("cannot load node certificate: ", ctx.error()));

  PeerClient c{std::move(*ctx), cfg.peerAddress, cfg.peerAddress, {}, "443"};
  if (auto hp = httpclient::splitHostPort(cfg.peerAddress)) {
    c.serverName = hp->host;
    c.host = hp->host;
    if (!hp->port.empty()) c.port = hp->port;
  } else {
    // No port: the whole text names the server, and HTTPS's own port is used.
    c.host = cfg.peerAddress;
    if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
  }
  return c;
}

Result<httpclient::Reply> send(PeerClient client, std::string_view method, std::string_view path, std::string body,
                               std::string_view contentType, Deadline deadline) {
  httpclient::Request req{method, "https://" + client.authority + std::string(path), client.authority,
                          std::string(path), contentType, std::move(body)};
  // The URL names no host: nothing to connect to.
  if (client.host.empty()) return fail(std::string(method) + " " + req.url + ": no host in request URL");
  return httpclient::tlsExchange(std::move(client.ctx), std::move(client.serverName), client.host, client.port,
                                 std::move(req), kPeerLimits, deadline);
}

}  // namespace

Result<Response> peerState(const Config& cfg, Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  auto reply = send(std::move(*client), "GET", "/v1/state", {}, {}, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail("peer returned HTTP " + std::to_string(reply->status) + ": " + std::string(trimWhiteSpace(reply->body)));
  auto resp = decodeResponse(reply->body);
  if (!resp) return fail(resp.error());
  if (resp->schemaVersion != kSchemaVersion || resp->product != kProduct) return fail("peer protocol/version mismatch");
  return resp;
}

Result<std::optional<json::Object>> peerDiagnostics(const Config& cfg, Deadline deadline) {
  auto client = peerClient(cfg);
  if (!client) return fail(client.error());
  auto reply = send(std::move(*client), "GET", "/v1/diagnostics", {}, {}, deadline);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("peer diagnostics returned HTTP " + std::to_string(reply->status));

  std::optional<json::Object> diagnostics;
  const json::Field fields[] = {json::field("diagnostics", diagnostics)};
  if (auto st = json::decodeWholeRecord(reply->body, fields); !st) return fail(st.error());
  return diagnostics;
}

Outcome<Response> push(const Config& cfg, Deadline deadline) {
  auto local = httpclient::runBlocking(localState(cfg, deadline), "configuration helper failed: ");
  if (!local) return {.error = local.error()};
  auto peer = peerState(cfg, deadline);
  if (!peer) return {.error = peer.error()};

  Request req = newRequest();
  req.nodeID = nodeIdentity();
  req.sentAt = formatTime(std::chrono::system_clock::now());
  req.nonce = randomNonce();
  req.baseDigest = peer->digest;
  req.digest = local->digest;
  req.config = std::move(local->config);
  auto body = encodeRequest(req);
  if (!body) return {.error = body.error()};

  auto client = peerClient(cfg);
  if (!client) return {.error = client.error()};
  auto reply = send(std::move(*client), "POST", "/v1/apply", std::move(*body), "application/json", deadline);
  if (!reply) return {.error = reply.error()};

  auto resp = decodeResponse(reply->body);
  if (!resp) return {.error = Error("peer returned malformed response (HTTP " + std::to_string(reply->status) + ")")};
  if (reply->status == 200) {
    audit(cfg.auditFile, "sync", "to=" + cfg.peerAddress + " status=" + resp->status + " digest=" + resp->digest);
    return {.value = std::move(*resp)};
  }
  Error refused("peer rejected synchronization: " + httpclient::joined(resp->errors, "; "));
  return {.value = std::move(*resp), .error = std::move(refused)};
}

std::string randomNonce() {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fingerprintString(std::to_string(ns.count()));
  }
  return hexLower(bytes);
}

}  // namespace ha
