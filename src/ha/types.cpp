#include "ha/types.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "ha/hex.h"
#include "ha/platform.h"

namespace ha {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

json::Value sectionValue(const std::optional<json::Object>& s) { return s ? json::Value(*s) : json::Value(); }

Status appendSection(std::string& out, const std::optional<json::Object>& s, bool canonical) {
  if (!s) {
    out += "null";
    return {};
  }
  return canonical ? json::encodeCanonicalTo(out, *s) : json::encodeTo(out, *s);
}

// Writes a record's members straight into the text, in declared order, so
// that a large configuration is not copied into a Value on its way out.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  void name(std::string_view n) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    json::encodeStringTo(out_, n);
    out_ += ':';
  }
  void text(std::string_view n, std::string_view v) {
    name(n);
    json::encodeStringTo(out_, v);
  }
  void textIfSet(std::string_view n, std::string_view v) {
    if (!v.empty()) text(n, v);
  }
  void integer(std::string_view n, std::int64_t v) {
    name(n);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void listIfSet(std::string_view n, const std::optional<std::vector<std::string>>& v) {
    if (!v || v->empty()) return;
    name(n);
    char sep = '[';
    for (const std::string& s : *v) {
      out_ += sep;
      sep = ',';
      json::encodeStringTo(out_, s);
    }
    out_ += ']';
  }
  Status config(std::string_view n, const SharedConfig& c) {
    name(n);
    return encodeSharedConfigTo(out_, c);
  }
  Status object(std::string_view n, const json::Object& o) {
    name(n);
    return json::encodeTo(out_, o);
  }
  void finish() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The one rule for a config member, whoever reads it: a later member
// replaces an earlier one whole, as every repeated member does, and null
// stands for no sections, as null does for each section. Nothing of an
// earlier member can survive into what the digest is computed over.
Result<std::optional<SharedConfig>> readConfigMember(json::Reader& r, bool strict) {
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == json::Reader::Token::Null) {
    if (auto st = r.readNull(); !st) return std::unexpected(st.error());
    return std::nullopt;
  }
  SharedConfig fresh;
  if (auto st = readSharedConfig(r, fresh, strict); !st) return std::unexpected(st.error());
  return fresh;
}

template <bool Strict>
Status readConfigInto(json::Reader& r, void* target) {
  auto c = readConfigMember(r, Strict);
  if (!c) return std::unexpected(c.error());
  *static_cast<SharedConfig*>(target) = std::move(*c).value_or(SharedConfig{});
  return {};
}

Status readOptionalConfigInto(json::Reader& r, void* target) {
  auto c = readConfigMember(r, false);
  if (!c) return std::unexpected(c.error());
  *static_cast<std::optional<SharedConfig>*>(target) = std::move(*c);
  return {};
}

std::string quoted(std::string_view s) {
  std::string out;
  json::encodeStringTo(out, s, {.indent = 0, .escapeHTML = false});
  return out;
}

}  // namespace

// --- SharedConfig ------------------------------------------------------------

json::Value toValue(const SharedConfig& c) {
  return json::Record{{"samba", sectionValue(c.samba)}, {"squidauth", sectionValue(c.squidauth)}};
}

Status encodeSharedConfigTo(std::string& out, const SharedConfig& c) {
  out += "{\"samba\":";
  if (auto st = appendSection(out, c.samba, false); !st) return st;
  out += ",\"squidauth\":";
  if (auto st = appendSection(out, c.squidauth, false); !st) return st;
  out += '}';
  return {};
}

Status readSharedConfig(json::Reader& r, SharedConfig& out, bool strict) {
  const json::Field fields[] = {
      json::field("samba", out.samba),
      json::field("squidauth", out.squidauth),
  };
  return json::decodeRecord(r, fields, strict, "shared configuration");
}

json::Field sharedConfigField(std::string_view name, SharedConfig& target) {
  return {name, readConfigInto<false>, &target};
}

Result<std::string> canonicalJSON(const SharedConfig& c) {
  // Sorted member names: "samba" < "squidauth".
  std::string out = "{\"samba\":";
  if (auto st = appendSection(out, c.samba, true); !st) return std::unexpected(st.error());
  out += ",\"squidauth\":";
  if (auto st = appendSection(out, c.squidauth, true); !st) return std::unexpected(st.error());
  out += '}';
  return out;
}

Result<std::string> digest(const SharedConfig& c) {
  auto canonical = canonicalJSON(c);
  if (!canonical) return std::unexpected(canonical.error());
  return std::string(kDigestPrefix) + sha256Hex(*canonical);
}

// --- Request -----------------------------------------------------------------

Request newRequest() {
  Request r;
  r.schemaVersion = kSchemaVersion;
  r.product = kProduct;
  r.version = kVersion;
  return r;
}

json::Value toValue(const Request& r) {
  return json::Record{
      {"schema_version", r.schemaVersion}, {"product", r.product},       {"version", r.version},
      {"node_id", r.nodeID},               {"sent_at", r.sentAt},        {"nonce", r.nonce},
      {"base_digest", r.baseDigest},       {"digest", r.digest},         {"config", toValue(r.config)},
  };
}

Result<std::string> encodeRequest(const Request& r) {
  std::string out;
  RecordWriter w(out);
  w.integer("schema_version", r.schemaVersion);
  w.text("product", r.product);
  w.text("version", r.version);
  w.text("node_id", r.nodeID);
  w.text("sent_at", r.sentAt);
  w.text("nonce", r.nonce);
  w.text("base_digest", r.baseDigest);
  w.text("digest", r.digest);
  if (auto st = w.config("config", r.config); !st) return std::unexpected(st.error());
  w.finish();
  return out;
}

Result<Request> decodeRequest(std::string_view body) {
  Request req;
  const json::Field fields[] = {
      json::field("schema_version", req.schemaVersion),
      json::field("product", req.product),
      json::field("version", req.version),
      json::field("node_id", req.nodeID),
      json::field("sent_at", req.sentAt),
      json::field("nonce", req.nonce),
      json::field("base_digest", req.baseDigest),
      json::field("digest", req.digest),
      json::Field{"config", readConfigInto<true>, &req.config},
  };
  json::Reader r(body);
  if (auto st = json::decodeRecord(r, fields, true, "apply request"); !st) return std::unexpected(st.error());
  return req;
}

// --- Response ----------------------------------------------------------------

namespace {
Response answer(std::string_view status, std::string_view state) {
  Response r;
  r.schemaVersion = kSchemaVersion;
  r.product = kProduct;
  r.version = kVersion;
  r.status = status;
  r.state = state;
  return r;
}

json::Array stringArray(const std::vector<std::string>& v) { return json::Array(v.begin(), v.end()); }
}  // namespace

Response stateAnswer() { return answer("ok", ""); }
Response applyAnswer() { return answer("", ""); }
Response errorAnswer() { return answer("error", "failed"); }

json::Value toValue(const Response& r) {
  json::Record rec{
      {"schema_version", r.schemaVersion}, {"product", r.product}, {"version", r.version}, {"node_id", r.nodeID},
      {"status", r.status},                {"state", r.state},     {"digest", r.digest},
  };
  auto textIfSet = [&](std::string_view n, const std::string& v) {
    if (!v.empty()) rec.emplace_back(n, v);
  };
  textIfSet("base_digest", r.baseDigest);
  if (r.config) rec.emplace_back("config", toValue(*r.config));
  if (r.pending && !r.pending->empty()) rec.emplace_back("pending", stringArray(*r.pending));
  if (r.errors && !r.errors->empty()) rec.emplace_back("errors", stringArray(*r.errors));
  textIfSet("received_at", r.receivedAt);
  textIfSet("validated_at", r.validatedAt);
  textIfSet("pending_at", r.pendingAt);
  textIfSet("applied_at", r.appliedAt);
  textIfSet("failed_at", r.failedAt);
  textIfSet("last_sync_at", r.lastSyncAt);
  if (r.diagnostics && !r.diagnostics->empty()) rec.emplace_back("diagnostics", *r.diagnostics);
  return rec;
}

Result<std::string> encodeResponse(const Response& r) {
  std::string out;
  RecordWriter w(out);
  w.integer("schema_version", r.schemaVersion);
  w.text("product", r.product);
  w.text("version", r.version);
  w.text("node_id", r.nodeID);
  w.text("status", r.status);
  w.text("state", r.state);
  w.text("digest", r.digest);
  w.textIfSet("base_digest", r.baseDigest);
  if (r.config) {
    if (auto st = w.config("config", *r.config); !st) return std::unexpected(st.error());
  }
  w.listIfSet("pending", r.pending);
  w.listIfSet("errors", r.errors);
  w.textIfSet("received_at", r.receivedAt);
  w.textIfSet("validated_at", r.validatedAt);
  w.textIfSet("pending_at", r.pendingAt);
  w.textIfSet("applied_at", r.appliedAt);
  w.textIfSet("failed_at", r.failedAt);
  w.textIfSet("last_sync_at", r.lastSyncAt);
  if (r.diagnostics && !r.diagnostics->empty()) {
    if (auto st = w.object("diagnostics", *r.diagnostics); !st) return std::unexpected(st.error());
  }
  w.finish();
  return out;
}

Result<Response> decodeResponse(std::string_view text) {
  Response resp;
  const json::Field fields[] = {
      json::field("schema_version", resp.schemaVersion),
      json::field("product", resp.product),
      json::field("version", resp.version),
      json::field("node_id", resp.nodeID),
      json::field("status", resp.status),
      json::field("state", resp.state),
      json::field("digest", resp.digest),
      json::field("base_digest", resp.baseDigest),
      json::Field{"config", readOptionalConfigInto, &resp.config},
      json::field("pending", resp.pending),
      json::field("errors", resp.errors),
      json::field("received_at", resp.receivedAt),
      json::field("validated_at", resp.validatedAt),
      json::field("pending_at", resp.pendingAt),
      json::field("applied_at", resp.appliedAt),
      json::field("failed_at", resp.failedAt),
      json::field("last_sync_at", resp.lastSyncAt),
      json::field("diagnostics", resp.diagnostics),
  };
  if (auto st = json::decodeWholeRecord(text, fields, "answer"); !st) return std::unexpected(st.error());
  return resp;
}

// --- Timestamps --------------------------------------------------------------

std::string formatTime(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<TimePoint> parseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) { return fail("parsing time " + quoted(text) + ": " + std::string(why)); };
  std::size_t pos = 0;
  // Exactly `n` decimal digits at pos.
  auto number = [&](std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int y, mo, d, h, mi, s;
  if (!(number(4, y) && expect('-') && number(2, mo) && expect('-') && number(2, d) && expect('T') && number(2, h) &&
        expect(':') && number(2, mi) && expect(':') && number(2, s))) {
    return bad("not an RFC 3339 timestamp");
  }
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t digits = pos - start;
    // Any number of digits is RFC 3339; those beyond nanoseconds cannot be held and are dropped.
    if (digits == 0) return bad("not an RFC 3339 timestamp");
    for (std::size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < digits ? text[start + k] - '0' : 0);
  }
  int offsetMinutes = 0;
  if (expect('Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!(number(2, oh) && expect(':') && number(2, om))) return bad("not an RFC 3339 timestamp");
    if (oh >= 24 || om >= 60) return bad("time zone offset out of range");
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad("not an RFC 3339 timestamp");
  }
  if (pos != text.size()) return bad("not an RFC 3339 timestamp");

  if (mo < 1 || mo > 12) return bad("month out of range");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (d < 1 || !ymd.ok()) return bad("day out of range");
  if (h >= 24) return bad("hour out of range");
  if (mi >= 60) return bad("minute out of range");
  if (s >= 60) return bad("second out of range");

  sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
  using Rep = TimePoint::duration;
  constexpr auto kMaxSeconds = duration_cast<seconds>(Rep::max()).count() - 1;
  constexpr auto kMinSeconds = duration_cast<seconds>(Rep::min()).count() + 1;
  auto count = whole.time_since_epoch().count();
  if (count > kMaxSeconds || count < kMinSeconds) return bad("time out of range");
  return TimePoint(duration_cast<Rep>(whole.time_since_epoch()) + floor<Rep>(nanoseconds{nanos}));
}

// --- Small helpers -----------------------------------------------------------

std::string stringValue(const json::Object* obj, std::string_view key) {
  if (obj == nullptr) return "";
  auto it = obj->find(key);
  if (it == obj->end() || !it->second.isString()) return "";
  return it->second.asString();
}

std::string stateString(const json::Object* obj, std::string_view fallback) {
  std::string s = stringValue(obj, "state");
  return s.empty() ? std::string(fallback) : s;
}

std::string mustJSON(const json::Value& v) {
  std::string out;
  if (!json::encodeTo(out, v, {.indent = 2})) return "\n";
  out += '\n';
  return out;
}

namespace {

// Length of the white-space character (as Unicode defines it) that starts or
// ends `s`, or 0: operators paste fingerprints with all sorts of blanks.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> normalizeFingerprint(std::string_view text) {
  std::string s(trimWhiteSpace(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string_view rest = s;
  if (rest.starts_with(kDigestPrefix)) rest.remove_prefix(kDigestPrefix.size());
  if (rest.size() != 64) return fail("fingerprint must be 64 hex characters");
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("fingerprint is not hexadecimal");
  }
  return std::string(kDigestPrefix) + std::string(rest);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return hexLower(std::span<const unsigned char>(md, len));
}

}  // namespace ha
