// Wire records, the configuration digest, timestamps and small shared helpers.
// Pure: no I/O, no clock (callers pass the time).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/clock.h"
#include "ha/error.h"
#include "ha/json.h"

namespace ha {

// The unit that is digested, sent and applied. A section is absent (written
// null) or an object of any content (written {} when empty).
struct SharedConfig {
  std::optional<json::Object> samba;
  std::optional<json::Object> squidauth;
};
json::Value toValue(const SharedConfig& c);
// Appends {"samba":…,"squidauth":…} in the default encoding, without copying the sections.
Status encodeSharedConfigTo(std::string& out, const SharedConfig& c);
// Reads a SharedConfig object; strict refuses members other than the two sections.
Status readSharedConfig(json::Reader& r, SharedConfig& out, bool strict);
// A record member holding a SharedConfig, read leniently: a repeated member
// replaces the earlier one whole, and null leaves both sections absent.
json::Field sharedConfigField(std::string_view name, SharedConfig& target);

// Canonical text: sorted members at every level, no white space, shortest
// numbers, HTML characters unescaped, no trailing line feed.
Result<std::string> canonicalJSON(const SharedConfig& c);
// "sha256:" + 64 lowercase hex digits of SHA-256 over the canonical text.
Result<std::string> digest(const SharedConfig& c);

// Apply request, members in wire order.
struct Request {
  std::int64_t schemaVersion = 0;
  std::string product;
  std::string version;
  std::string nodeID;
  std::string sentAt;
  std::string nonce;
  std::string baseDigest;
  std::string digest;
  SharedConfig config;
};
// The fixed initial record: schema version 1, product and version set.
Request newRequest();
json::Value toValue(const Request& r);
Result<std::string> encodeRequest(const Request& r);  // compact
// Strict decoding of the first JSON value of an apply body: unknown members are
// refused at the top level and inside config; what follows the value is ignored.
Result<Request> decodeRequest(std::string_view body);

// Daemon answer. Members marked "omitted when empty" in the wire format are
// left out when empty or absent.
struct Response {
  std::int64_t schemaVersion = 0;
  std::string product;
  std::string version;
  std::string nodeID;
  std::string status;
  std::string state;
  std::string digest;
  std::string baseDigest;                              // omitted when empty
  std::optional<SharedConfig> config;                  // omitted when absent
  std::optional<std::vector<std::string>> pending;     // omitted when empty
  std::optional<std::vector<std::string>> errors;      // omitted when empty
  std::string receivedAt;                              // the six state timestamps:
  std::string validatedAt;                             //   omitted when empty
  std::string pendingAt;
  std::string appliedAt;
  std::string failedAt;
  std::string lastSyncAt;
  std::optional<json::Object> diagnostics;             // omitted when empty
};
Response stateAnswer();  // status "ok", state ""
Response applyAnswer();  // status "", state ""
Response errorAnswer();  // status "error", state "failed"
json::Value toValue(const Response& r);
Result<std::string> encodeResponse(const Response& r);  // compact, no line feed
// Lenient decoding of one whole JSON text (unknown members ignored).
Result<Response> decodeResponse(std::string_view text);

// Timestamps: RFC 3339, UTC, whole seconds (fractions dropped), suffix Z.
std::string formatTime(TimePoint t);
// RFC 3339 with seconds, optional fraction, zone Z or +hh:mm / -hh:mm.
Result<TimePoint> parseTime(std::string_view text);

// Member `key` of a generic object when it is a JSON string, else "".
std::string stringValue(const json::Object* obj, std::string_view key);
// Member "state" when it is a non-empty JSON string, else `fallback`.
std::string stateString(const json::Object* obj, std::string_view fallback);

// Indented by two spaces, followed by one line feed; an encoding failure yields "\n".
std::string mustJSON(const json::Value& v);

// Operator-typed fingerprint to "sha256:" + 64 lowercase hex digits.
Result<std::string> normalizeFingerprint(std::string_view text);

// Without the white space that Unicode defines at either end (UTF-8).
std::string_view trimWhiteSpace(std::string_view s);

// 64 lowercase hex digits of SHA-256 over the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace ha
