/*
 * Moves records between C++ structs and JSON, and holds the digest, timestamp and fingerprint
 * helpers that go with them. A `members` overload names a record's members in wire order, and
 * three visitors are passed over that list: RecordWriter appends text, ValueBuilder collects a
 * generic value, FieldList gathers pointers for the JSON decoder. A new member therefore needs
 * just one new line, and its place in the list is its place on the wire. The digest is SHA-256
 * over the canonical text of a SharedConfig, so a change to that form changes the digests.
 * Failures travel back as Status or Result values.
 */
#include "ha/types.h"

#include <openssl/evp.h>

#include <concepts>
#include <cstdio>
#include <span>
#include <type_traits>

#include "ha/hex.h"
#include "ha/platform.h"

namespace ha {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

// Whether a member is left off the wire when it holds nothing ("omitted when
// empty"); every other member is always written, empty or not.
enum class Presence { Always, OmittedWhenEmpty };

// A number counts as holding something even when it is 0, so it would be written under either
// Presence.
bool isEmpty(std::int64_t) { return false; }
bool isEmpty(const std::string& s) { return s.empty(); }
bool isEmpty(const std::vector<std::string>& v) { return v.empty(); }
bool isEmpty(const json::Object& o) { return o.empty(); }
// A SharedConfig that exists is never empty, even with both sections absent. An optional config in
// a Response is thus left out only when the optional itself is unset; otherwise it is written as
// {"samba":null,"squidauth":null}.
bool isEmpty(const SharedConfig&) { return false; }
template <class T>
bool isEmpty(const std::optional<T>& o) {
  // Looks through the optional: an unset list and a set but empty list both count as empty, so
  // both are omitted in the same way.
  return !o || isEmpty(*o);
}

template <class T>
bool omitted(const T& member, Presence p) {
  return p == Presence::OmittedWhenEmpty && isEmpty(member);
}

// Each record's members, spelled once, in wire order: the encoder, the
// decoder and the generic value all walk these lists. `R` is the record,
// const or not; `visit(name, member[, presence])`.
template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, SharedConfig>
void members(R& c, Visit&& visit) {
  // Also the canonical order: the names are declared sorted.
  visit("samba", c.samba);
  // A further section has to be added at its sorted place. RecordWriter writes members in the
  // order of these calls and sorts none of them, so the canonical text, and the digest with it,
  // depends on this sequence.
  visit("squidauth", c.squidauth);
}

// The members that every message begins with.
template <class R, class Visit>
void headerMembers(R& r, Visit& visit) {
  visit("schema_version", r.schemaVersion);
  visit("product", r.product);
  visit("version", r.version);
  visit("node_id", r.nodeID);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, Request>
void members(R& r, Visit&& visit) {
  // The visitor is passed on by reference, so its state carries over into the calls below. A copy
  // would lose the writer's first-member flag and start a second object.
  headerMembers(r, visit);
  // No member of a request is given a Presence, so an empty one is still written, for example
  // "nonce":"".
  visit("sent_at", r.sentAt);
  visit("nonce", r.nonce);
  visit("base_digest", r.baseDigest);
  visit("digest", r.digest);
  visit("config", r.config);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, Response>
void members(R& r, Visit&& visit) {
  constexpr Presence kOmitted = Presence::OmittedWhenEmpty;
  headerMembers(r, visit);
  // Status, state and digest are written even when empty: applyAnswer() starts with
  // "status":"","state":"". Here digest comes before base_digest, the reverse of the order in a
  // Request.
  visit("status", r.status);
  visit("state", r.state);
  visit("digest", r.digest);
  visit("base_digest", r.baseDigest, kOmitted);
  visit("config", r.config, kOmitted);
  visit("pending", r.pending, kOmitted);
  visit("errors", r.errors, kOmitted);
  visit("received_at", r.receivedAt, kOmitted);
  visit("validated_at", r.validatedAt, kOmitted);
  visit("pending_at", r.pendingAt, kOmitted);
  visit("applied_at", r.appliedAt, kOmitted);
  visit("failed_at", r.failedAt, kOmitted);
  visit("last_sync_at", r.lastSyncAt, kOmitted);
  visit("diagnostics", r.diagnostics, kOmitted);
}

// --- Encoding ------------------------------------------------------------------

// Writes a record's members straight into the text, so that a large
// configuration is not copied into a Value on its way out. In the canonical
// form the sections are canonical too; the names are already sorted.
class RecordWriter {
 public:
  // The form matters only where a json::Object is written; numbers, strings and lists come out the
  // same in both.
  enum class Form { Default, Canonical };
  RecordWriter(std::string& out, Form form) : out_(out), form_(form) {}

  // The whole record `r`, appended to `out`.
  template <class R>
  static Status append(std::string& out, const R& r, Form form = Form::Default) {
    // Each record gets a writer of its own. A nested record shares the buffer but not the
    // first-member flag or the status.
    RecordWriter w(out, form);
    members(r, w);
    return w.finish();
  }

  template <class T>
  void operator()(std::string_view name, const T& member, Presence p = Presence::Always) {
    // After the first failure the remaining members are skipped, so the first error is the one
    // that finish() returns.
    if (!status_ || omitted(member, p)) return;
    // The opening brace waits for the first member really written. Members omitted at the start
    // therefore leave no stray comma behind: the first one written gets '{', the later ones ','.
    out_ += first_ ? '{' : ',';
    first_ = false;
    json::encodeStringTo(out_, name);
    out_ += ':';
    status_ = write(member);
  }

  Status finish() {
    // If no member was written there is no opening brace yet, so both are added here. After a
    // failure nothing is closed, and the buffer ends in partial text that the caller has to
    // discard.
    if (status_) out_ += first_ ? "{}" : "}";
    return status_;
  }

 private:
  Status write(std::int64_t i) {
    json::encodeIntegerTo(out_, i);
    return {};
  }
  Status write(const std::string& s) {
    json::encodeStringTo(out_, s);
    return {};
  }
  Status write(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k > 0) out_ += ',';
      json::encodeStringTo(out_, list[k]);
    }
    out_ += ']';
    return {};
  }
  Status write(const json::Object& o) {
    return form_ == Form::Canonical ? json::encodeCanonicalTo(out_, o) : json::encodeTo(out_, o);
  }
  // Passing the form on is what makes a config inside a larger record follow that record's form.
  Status write(const SharedConfig& c) { return append(out_, c, form_); }
  template <class T>
  Status write(const std::optional<T>& o) {
    // An unset optional gets here only when its member is always written, as the two sections are:
    // an absent samba becomes "samba":null. Optional members of a Response were already dropped by
    // omitted().
    if (o) return write(*o);
    out_ += "null";
    return {};
  }

  std::string& out_;
  Form form_;
  bool first_ = true;
  Status status_;
};

template <class R>
Result<std::string> encoded(const R& r, RecordWriter::Form form = RecordWriter::Form::Default) {
  std::string out;
  // A failed encoding returns only the error; the partial text is dropped with `out`.
  if (auto st = RecordWriter::append(out, r, form); !st) return std::unexpected(st.error());
  return out;
}

// The same members as a generic value, for callers that embed a record in a
// larger document.
class ValueBuilder {
 public:
  template <class T>
  void operator()(std::string_view name, const T& member, Presence p = Presence::Always) {
    // The value is a copy of the member, so the result stays usable after the source record is
    // gone. The omission rule is the one the text encoder uses, which keeps the two outputs alike
    // in their members.
    if (!omitted(member, p)) record_.emplace_back(name, valueOf(member));
  }
  // Moves the collected members out, so it is meant to be called once, after the last visit.
  json::Record take() { return std::move(record_); }

 private:
  static json::Value valueOf(std::int64_t i) { return i; }
  static json::Value valueOf(const std::string& s) { return s; }
  static json::Value valueOf(const std::vector<std::string>& v) { return json::Array(v.begin(), v.end()); }
  static json::Value valueOf(const json::Object& o) { return o; }
  static json::Value valueOf(const SharedConfig& c) { return toValue(c); }
  template <class T>
  static json::Value valueOf(const std::optional<T>& o) {
    return o ? valueOf(*o) : json::Value();
  }

  json::Record record_;
};

template <class R>
json::Value valueOfRecord(const R& r) {
  ValueBuilder b;
  members(r, b);
  return b.take();
}

// --- Decoding ------------------------------------------------------------------

// The one rule for a config member, whoever reads it: a later member
// replaces an earlier one whole, as every repeated member does, and null
// stands for no sections, as null does for each section. Nothing of an
// earlier member can survive into what the digest is computed over.
Result<std::optional<SharedConfig>> readConfigMember(json::Reader& r, bool strict) {
  // Peeking leaves the token in place, so an object can still be read from its start by
  // readSharedConfig below.
  auto t = r.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == json::Reader::Token::Null) {
    // The null has to be consumed here, or the reader would meet it again where it expects the
    // next member.
    if (auto st = r.readNull(); !st) return std::unexpected(st.error());
    return std::nullopt;
  }
  // Decoding goes into a new object and not into the target. With "config":{"samba":{}} followed
  // by "config":{"squidauth":{}}, the second result has no samba section; decoding both into one
  // target could have left the first one standing.
  SharedConfig fresh;
  if (auto st = readSharedConfig(r, fresh, strict); !st) return std::unexpected(st.error());
  return fresh;
}

template <bool Strict>
Status readConfigInto(json::Reader& r, void* target) {
  // Strictness is a template parameter because the function is given just a reader and an untyped
  // target and has no other place for the flag. The target must really be a SharedConfig, since
  // the cast below is unchecked.
  auto c = readConfigMember(r, Strict);
  if (!c) return std::unexpected(c.error());
  *static_cast<SharedConfig*>(target) = std::move(*c).value_or(SharedConfig{});
  return {};
}

template <bool Strict>
Status readOptionalConfigInto(json::Reader& r, void* target) {
  // Differs from readConfigInto in what null does: here it leaves the optional unset, there it
  // gives a SharedConfig with both sections absent.
  auto c = readConfigMember(r, Strict);
  if (!c) return std::unexpected(c.error());
  *static_cast<std::optional<SharedConfig>*>(target) = std::move(*c);
  return {};
}

// The decoder's fields for a record's members; strict decoding refuses
// unknown members in nested records too.
class FieldList {
 public:
  explicit FieldList(bool strict) : strict_(strict) {}

  // Presence is ignored: a member that may be omitted when writing can still appear when reading.
  // The fields point into the record, which must stay at its address until decoding is done.
  template <class T>
  void operator()(std::string_view name, T& member, Presence = Presence::Always) {
    fields_.push_back(fieldOf(name, member));
  }
  // The span refers to the vector in this list, so the list has to outlive its use. A temporary
  // list inside a call's arguments is enough, as it lives until the full expression ends.
  std::span<const json::Field> fields() const { return fields_; }

 private:
  // As non-templates, this overload and the next are chosen over the generic one below, so that a
  // config goes through the shared rule and passes strictness down.
  json::Field fieldOf(std::string_view name, SharedConfig& c) const {
    return {name, strict_ ? readConfigInto<true> : readConfigInto<false>, &c};
  }
  json::Field fieldOf(std::string_view name, std::optional<SharedConfig>& c) const {
    return {name, strict_ ? readOptionalConfigInto<true> : readOptionalConfigInto<false>, &c};
  }
  template <class T>
  json::Field fieldOf(std::string_view name, T& member) const {
    return json::field(name, member);
  }

  bool strict_;
  std::vector<json::Field> fields_;
};

template <class R>
FieldList fieldsOf(R& r, bool strict) {
  FieldList list(strict);
  members(r, list);
  return list;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::encodeStringTo(out, s, {.indent = 0, .escapeHTML = false});
  return out;
}

}  // namespace

// --- SharedConfig ------------------------------------------------------------

json::Value toValue(const SharedConfig& c) { return valueOfRecord(c); }

Status encodeSharedConfigTo(std::string& out, const SharedConfig& c) { return RecordWriter::append(out, c); }

Status readSharedConfig(json::Reader& r, SharedConfig& out, bool strict) {
  // The strict flag is given twice: fieldsOf builds it into the readers of nested configs,
  // decodeRecord applies it to this object's own members.
  return json::decodeRecord(r, fieldsOf(out, strict).fields(), strict, "shared configuration");
}

json::Field sharedConfigField(std::string_view name, SharedConfig& target) {
  return {name, readConfigInto<false>, &target};
}

Result<std::string> canonicalJSON(const SharedConfig& c) { return encoded(c, RecordWriter::Form::Canonical); }

Result<std::string> digest(const SharedConfig& c) {
  // Hashing the canonical text makes the digest independent of the order and spacing in which a
  // configuration arrived.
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

json::Value toValue(const Request& r) { return valueOfRecord(r); }

Result<std::string> encodeRequest(const Request& r) { return encoded(r); }

Result<Request> decodeRequest(std::string_view body) {
  Request req;
  json::Reader r(body);
  // Both flags have to be true: the first makes the nested config strict, the second the top
  // level. Changing just one would refuse unknown members at one depth and accept them at the
  // other.
  if (auto st = json::decodeRecord(r, fieldsOf(req, true).fields(), true, "apply request"); !st) {
    return std::unexpected(st.error());
  }
  return req;
}

// --- Response ----------------------------------------------------------------

namespace {
// The common start of the three kinds of answer. The node id is left empty for the caller to fill;
// until then it is written as "node_id":"".
Response answer(std::string_view status, std::string_view state) {
  Response r;
  r.schemaVersion = kSchemaVersion;
  r.product = kProduct;
  r.version = kVersion;
  r.status = status;
  r.state = state;
  return r;
}
}  // namespace

Response stateAnswer() { return answer("ok", ""); }
Response applyAnswer() { return answer("", ""); }
Response errorAnswer() { return answer("error", "failed"); }

json::Value toValue(const Response& r) { return valueOfRecord(r); }

Result<std::string> encodeResponse(const Response& r) { return encoded(r); }

Result<Response> decodeResponse(std::string_view text) {
  Response resp;
  // The false here makes a nested config lenient too, so an answer with additional sections can
  // still be read.
  if (auto st = json::decodeWholeRecord(text, fieldsOf(resp, false).fields(), "answer"); !st) {
    return std::unexpected(st.error());
  }
  return resp;
}

// --- Timestamps --------------------------------------------------------------

std::string formatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, which matters before 1970: half a second before the epoch
  // becomes second -1 and prints as 1969-12-31T23:59:59Z. Flooring to the day in the same way
  // keeps the time of day from being negative.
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
  // The input is quoted as a JSON string, so control characters in it appear escaped in the
  // message.
  auto bad = [&](std::string_view why) { return fail("parsing time " + quoted(text) + ": " + std::string(why)); };
  std::size_t pos = 0;
  // Exactly `n` decimal digits at pos.
  auto number = [&](std::size_t n, int& out) {
    // The length is tested before any digit is read, and pos moves only once all `n` digits have
    // passed. With at most four digits asked for, `out` cannot overflow.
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
    // A mismatch leaves pos alone, which lets the zone be tried as 'Z' first and as a sign
    // afterwards.
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int y, mo, d, h, mi, s;
  // The chain stops at the first mismatch, so past this test all six numbers have been set. The
  // separators are compared exactly: a lower-case 't' is refused.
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
    // Reads exactly nine places and fills missing ones with zeros: ".25" gives 250000000, while
    // ".1234567891" gives 123456789.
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
    // The sign covers hours and minutes together: "-05:30" is -330, not -270.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad("not an RFC 3339 timestamp");
  }
  if (pos != text.size()) return bad("not an RFC 3339 timestamp");

  // The shape is settled before the ranges. The month is tested first because ymd.ok() also fails
  // on a bad month, which would then be reported as a bad day.
  if (mo < 1 || mo > 12) return bad("month out of range");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (d < 1 || !ymd.ok()) return bad("day out of range");
  if (h >= 24) return bad("hour out of range");
  if (mi >= 60) return bad("minute out of range");
  // A leap second written as :60 is refused as well.
  if (s >= 60) return bad("second out of range");

  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00, and a negative offset
  // adds time.
  sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
  using Rep = TimePoint::duration;
  // A four-digit year can lie beyond what TimePoint holds, so the range is checked in whole
  // seconds before converting. The bounds are one second inside the real limits, which leaves room
  // for the fraction added at the end.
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
  // A missing member and one of another type are treated alike; the caller cannot tell them apart
  // from an empty string.
  if (it == obj->end() || !it->value.isString()) return "";
  return std::string(it->value.asString());
}

std::string stateString(const json::Object* obj, std::string_view fallback) {
  std::string s = stringValue(obj, "state");
  return s.empty() ? std::string(fallback) : s;
}

std::string mustJSON(const json::Value& v) {
  std::string out;
  // `out` may already hold partial text at this point, so a fresh string is returned in its place.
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
  // No UTF-8 character is the beginning of another, so at most one entry can match and their order
  // does not matter.
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    // The blank has to fill the tail exactly. For a text ending in " x" the two-byte tail starts
    // with a blank of length 1, not 2, so nothing is cut. Three bytes is the longest blank in the
    // table, which bounds the loop.
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and must not outlive them. A text made up of blanks
// ends as an empty view, for which both helpers return 0, so the loops stop.
std::string_view trimWhiteSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> normalizeFingerprint(std::string_view text) {
  std::string s(trimWhiteSpace(text));
  for (char& c : s) {
    // Lowering the letters before the prefix is compared lets "SHA256:" through as well. Only
    // ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string_view rest = s;
  if (rest.starts_with(kDigestPrefix)) rest.remove_prefix(kDigestPrefix.size());
  // Counted after trimming and after the optional prefix is removed, so bare digits and prefixed
  // ones both pass. The result carries the prefix in either case and can be compared directly with
  // what digest() returns.
  if (rest.size() != 64) return fail("fingerprint must be 64 hex characters");
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("fingerprint is not hexadecimal");
  }
  return std::string(kDigestPrefix) + std::string(rest);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure the length is set to 0 so that the uninitialised buffer is not read. On success it
  // is 32 bytes, which gives 64 digits.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return hexLower(std::span<const unsigned char>(md, len));
}

}  // namespace ha
