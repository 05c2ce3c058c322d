/*
 * Turns the state of a change awaiting confirmation into JSON and back, and keeps it in a file
 * beside the history. Writing goes from the structs through a record to text and then to an atomic
 * replace; reading goes the other way, through callbacks that fill the optional members of the
 * state in place. The same records, without the configuration to revert to, serve as the summary
 * that a node reports. Nothing is cached here, so a caller that changes the state must write it
 * back whole.
 */
#include "ha/confirm.h"

#include "ha/fs.h"
#include "ha/history.h"
#include "ha/json.h"

namespace ha {

namespace {

// The file needs the whole configuration, since a revert after a restart has nothing else here to
// bring back. The summary leaves it out and identifies it by revert_digest.
json::Record pendingRecord(const PendingConfirmation& p, bool withConfig) {
  json::Record r;
  r.emplace_back("seq", p.seq);
  r.emplace_back("applied_at", p.appliedAt);
  r.emplace_back("deadline", p.deadline);
  r.emplace_back("sender", p.sender);
  r.emplace_back("sender_fingerprint", p.senderFingerprint);
  r.emplace_back("digest", p.digest);
  r.emplace_back("revert_digest", p.revertDigest);
  if (withConfig) r.emplace_back("revert_to", toValue(p.revertTo));
  return r;
}

// An explicit null clears the target, and anything else must decode as a record.
template <class T, class Fields>
Status readOptionalRecord(json::Reader& r, std::optional<T>& target, Fields fieldsOf, std::string_view typeName) {
  auto token = r.peek();
  if (!token) return fail(token.error());
  // Peeking leaves the null unread, so this branch still has to consume it before the reader can
  // go on to the next member.
  if (*token == json::Reader::Token::Null) {
    target.reset();
    return r.readNull();
  }
  // The optional must hold a value before fieldsOf runs, because the field table is built from the
  // members of that value.
  target.emplace();
  const auto fields = fieldsOf(*target);
  return json::decodeRecord(r, fields, false, typeName);
}

// The target arrives as an untyped pointer, so the table entry naming this callback must pass the
// address of an optional PendingConfirmation; no compiler check catches a mismatch.
Status readPending(json::Reader& r, void* target) {
  return readOptionalRecord(
      r, *static_cast<std::optional<PendingConfirmation>*>(target),
      [](PendingConfirmation& p) {
        return std::array{json::field("seq", p.seq),
                          json::field("applied_at", p.appliedAt),
                          json::field("deadline", p.deadline),
                          json::field("sender", p.sender),
                          json::field("sender_fingerprint", p.senderFingerprint),
                          json::field("digest", p.digest),
                          json::field("revert_digest", p.revertDigest),
                          sharedConfigField("revert_to", p.revertTo)};
      },
      "pending confirmation");
}

Status readRevert(json::Reader& r, void* target) {
  return readOptionalRecord(
      r, *static_cast<std::optional<RevertRecord>*>(target),
      [](RevertRecord& v) {
        return std::array{json::field("time", v.time), json::field("change", v.change), json::field("seq", v.seq),
                          json::field("status", v.status),
                          json::field("digest", v.digest), json::field("error", v.error)};
      },
      "revert");
}

}  // namespace

json::Value toValue(const PendingConfirmation& p) { return json::Value(pendingRecord(p, false)); }

json::Value toValue(const RevertRecord& v) {
  json::Record r;
  r.emplace_back("time", v.time);
  r.emplace_back("change", v.change);
  r.emplace_back("seq", v.seq);
  r.emplace_back("status", v.status);
  r.emplace_back("digest", v.digest);
  // A revert without an error has no error member at all, rather than an empty one.
  if (!v.error.empty()) r.emplace_back("error", v.error);
  return json::Value(std::move(r));
}

Result<std::string> encodeConfirmationState(const ConfirmationState& s) {
  json::Record r;
  // Both members are written even when absent, as null, which readOptionalRecord turns back into
  // an empty optional.
  r.emplace_back("pending", s.pending ? json::Value(pendingRecord(*s.pending, true)) : json::Value(nullptr));
  r.emplace_back("last_revert", s.lastRevert ? toValue(*s.lastRevert) : json::Value(nullptr));
  return json::encode(json::Value(std::move(r)));
}

Result<ConfirmationState> decodeConfirmationState(std::string_view text) {
  ConfirmationState s;
  const json::Field fields[] = {{"pending", readPending, &s.pending}, {"last_revert", readRevert, &s.lastRevert}};
  if (auto st = json::decodeWholeRecord(text, fields, "confirmation state"); !st) return fail(st.error());
  return s;
}

json::Object historyMember(const std::optional<HistoryEntry>& newest, const ConfirmationState& s) {
  json::Value entry(nullptr);
  if (newest) {
    json::Record r;
    r.emplace_back("seq", newest->seq);
    r.emplace_back("time", newest->time);
    r.emplace_back("sender", newest->sender);
    entry = json::Value(std::move(r));
  }
  // This pending entry comes from toValue, so the stored configuration stays out of the answer,
  // unlike in the file.
  return {{"confirmation", s.pending ? toValue(*s.pending) : json::Value(nullptr)},
          {"last_revert", s.lastRevert ? toValue(*s.lastRevert) : json::Value(nullptr)},
          {"newest", std::move(entry)}};
}

std::string confirmationPath(const std::string& historyDir) { return joinPath(historyDir, kConfirmationFileName); }

Result<ConfirmationState> readConfirmationState(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    // A missing file is the normal case before the first confirmed push. Other read errors are
    // passed on, so that a pending revert is not mistaken for none.
    if (text.error().isNotFound()) return ConfirmationState{};
    return fail(text.error());
  }
  auto s = decodeConfirmationState(*text);
  if (!s) return fail(Error::wrap("malformed confirmation state " + path + ": ", s.error()));
  return s;
}

Status writeConfirmationState(const std::string& path, const ConfirmationState& s) {
  // Encoding comes first: if it fails, the existing file has not been touched.
  auto text = encodeConfirmationState(s);
  if (!text) return fail(text.error());
  if (auto st = makeDirs(dirName(path), kHistoryDirMode); !st) return st;
  return writeAtomic(path, *text, kHistoryFileMode, {.removeTempOnRenameFailure = true});
}

Result<std::chrono::seconds> confirmWindow(std::int64_t seconds) {
  // Both bounds are inclusive: 30 and 3600 pass, 29 and 3601 fail. The maximum is declared in
  // hours, so its bare count would be 1; converting it to seconds gives 3600.
  if (seconds < kMinConfirmWindow.count() || seconds > std::chrono::seconds(kMaxConfirmWindow).count())
    return fail("confirmation window must be " + std::to_string(kMinConfirmWindow.count()) + " to " +
                std::to_string(std::chrono::seconds(kMaxConfirmWindow).count()) + " seconds");
  return std::chrono::seconds(seconds);
}

}  // namespace ha
