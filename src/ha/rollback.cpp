/*
 * Reads the history entry, asks the local daemon for its current digest, compares, then posts the
 * entry's earlier configuration as a new change. A failing step returns at once with error set;
 * both digests are filled in before the comparison, so a refusal or dry run still carries them.
 */
#include "ha/rollback.h"

#include "ha/history.h"
#include "ha/localclient.h"
#include "ha/peer.h"

namespace ha {

RollbackOutcome rollback(const Config& cfg, std::int64_t seq, Deadline deadline, const Clock& clock,
                         const RollbackOptions& options) {
  RollbackOutcome out;
  auto entry = readHistoryEntry(historyDir(cfg), seq);
  if (!entry) {
    out.error = entry.error();
    return out;
  }
  auto current = localStatus(cfg, deadline);
  if (!current.ok()) {
    out.error = *current.error;
    return out;
  }
  auto digest = ha::digest(entry->before);
  if (!digest) {
    out.error = digest.error();
    return out;
  }
  out.digest = *digest;
  out.baseDigest = current.value->digest;
  if (!options.force && out.baseDigest != entry->afterDigest) {
    out.refused = true;
    out.error = Error("the configuration changed since entry " + std::to_string(seq) + ": it is now " + out.baseDigest +
                      ", entry " + std::to_string(seq) + " left " + entry->afterDigest + "; rerun with --force");
    return out;
  }
  // Comes after the check above, so a dry run without force can be refused as well.
  if (options.dryRun) {
    out.diff = diffConfigs(current.value->config.value_or(SharedConfig{}), entry->before, false);
    return out;
  }

  // Moves the configuration out of entry, so nothing below may read entry->before. The base is the
  // digest just read, even when forced.
  Request req = changeRequest(std::move(entry->before), out.digest, out.baseDigest, clock());
  auto body = encodeRequest(req);
  if (!body) {
    out.error = body.error();
    return out;
  }
  auto reply = localExchange(cfg, "POST", "/v1/rollback?seq=" + std::to_string(seq), std::move(*body), deadline);
  if (!reply) {
    out.error = reply.error();
    return out;
  }
  // Decoded before the status is looked at, because a refusal's errors are in the body; value then
  // stays set beside error.
  auto resp = decodeResponse(reply->body);
  if (!resp) {
    out.error = Error("daemon returned malformed response (HTTP " + std::to_string(reply->status) + ")");
    return out;
  }
  out.value = std::move(*resp);
  if (reply->status != 200) {
    out.refused = true;
    out.error = Error("rollback refused: " + httpclient::joined(out.value->errors, "; "));
  }
  return out;
}

}  // namespace ha
