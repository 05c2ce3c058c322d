/*
 * Turns the two records a daemon gives about itself into JSON values and decodes them from text.
 * The toValue overloads build the answers, and the decode functions fill the same structs from a
 * reply. The member names are spelled out in both directions, so a member added, renamed or
 * dropped in one has to change in the other too.
 */
#include "ha/loaded.h"

namespace ha {

json::Value toValue(const LoadedAnswer& a) {
  return json::Record{
      {"listen", a.listen},
      {"node_fingerprint", a.nodeFingerprint},
      {"node_id", a.nodeID},
      {"nonce_file", a.nonceFile},
      {"peer_fingerprint", a.peerFingerprint},
      {"product", a.product},
      {"run_as", a.runAs},
      {"schema_version", json::Value(a.schemaVersion)},
      {"socket_path", a.socketPath},
      {"sync_role", a.syncRole},
  };
}

Result<LoadedAnswer> decodeLoadedAnswer(std::string_view text) {
  LoadedAnswer a;
  // Each entry is tied to a member of `a`, so decoding writes straight into the answer that is
  // returned.
  const json::Field fields[] = {
      json::field("listen", a.listen),         json::field("node_fingerprint", a.nodeFingerprint),
      json::field("node_id", a.nodeID),        json::field("nonce_file", a.nonceFile),
      json::field("peer_fingerprint", a.peerFingerprint),
      json::field("product", a.product),       json::field("run_as", a.runAs),
      json::field("schema_version", a.schemaVersion), json::field("socket_path", a.socketPath),
      json::field("sync_role", a.syncRole),
  };
  // On an error the partly filled `a` is discarded, and the caller gets the error alone.
  if (auto st = json::decodeWholeRecord(text, fields, "loaded answer"); !st) return fail(st.error());
  return a;
}

json::Value toValue(const RoleAnswer& a) {
  return json::Record{
      {"node_id", a.nodeID},
      {"product", a.product},
      {"schema_version", json::Value(a.schemaVersion)},
      {"sync_role", a.syncRole},
  };
}

Result<RoleAnswer> decodeRoleAnswer(std::string_view text) {
  RoleAnswer a;
  const json::Field fields[] = {json::field("node_id", a.nodeID), json::field("product", a.product),
                                json::field("schema_version", a.schemaVersion), json::field("sync_role", a.syncRole)};
  if (auto st = json::decodeWholeRecord(text, fields, "role answer"); !st) return fail(st.error());
  return a;
}

}  // namespace ha
