// The commands that look back and take back: history, history show,
// rollback, confirm.
#include <charconv>
#include <chrono>
#include <string>

#include "cli/cli.h"
#include "ha/diff.h"
#include "ha/history.h"
#include "ha/localclient.h"
#include "ha/peer.h"
#include "ha/rollback.h"

namespace cli {

namespace {

using ha::json::Object;
using ha::json::Value;

// As long as a push: one state run and one apply through the local daemon.
constexpr auto kRollbackDeadline = std::chrono::seconds(120);
constexpr auto kConfirmDeadline = std::chrono::seconds(40);

// The local daemon's confirmation: the window it closed, or why not.
ha::Result<Value> confirmLocally(const ha::Config& cfg, ha::Deadline deadline) {
  // The body is an empty JSON object because the request carries no parameters; the answer says
  // which window was closed.
  auto reply = ha::localExchange(cfg, "POST", "/v1/confirm", "{}", deadline);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    // A refusal is expected to carry a list of errors, which are joined into one text. A body that
    // does not decode as a response leaves only the HTTP status to report.
    auto refused = ha::decodeResponse(reply->body);
    if (!refused) return std::unexpected(ha::Error("daemon returned HTTP " + std::to_string(reply->status)));
    return std::unexpected(ha::Error(ha::httpclient::joined(refused->errors, "; ")));
  }
  auto doc = ha::json::parse(reply->body);
  if (!doc) return std::unexpected(doc.error());
  return *doc;
}

// An answer without the member yields JSON null, so the printed document has "confirmed" either
// way.
Value confirmedMember(const Value& answer) {
  const auto* c = answer.find("confirmed");
  return c ? *c : Value(nullptr);
}

}  // namespace

std::optional<std::int64_t> positiveNumber(std::string_view text) {
  std::int64_t n = 0;
  // from_chars skips no leading space, takes no plus sign and stops at the first character that is
  // no digit, so "12x" parses as 12 with `end` short of the text's end and is refused. A number
  // too large for 64 bits comes back in `ec`, and "-5" parses but fails the test against zero.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// The members that the listing and the single entry share. Each caller adds its own: "changes" in
// the listing, "nonce" for one entry.
Object historySummary(const ha::HistoryEntry& e) {
  return {{"seq", e.seq},
          {"time", e.time},
          {"kind", e.kind},
          {"sender", e.sender},
          {"sender_fingerprint", e.senderFingerprint},
          {"status", e.status},
          {"before_digest", e.beforeDigest},
          {"after_digest", e.afterDigest}};
}

namespace {

int historyShow(Args args, const ha::Config& cfg) {
  // args[0] is the word "show", so the number must come right after it: "show 5 --values" works,
  // while "show --values 5" is a usage error.
  auto seq = args.size() > 1 ? positiveNumber(args[1]) : std::nullopt;
  if (!seq) return printFailure("history show takes the sequence number of an entry", kUsage);
  auto entry = ha::readHistoryEntry(ha::historyDir(cfg), *seq);
  if (!entry) return printFailure(entry.error().text(), kFailed);
  Object summary = historySummary(*entry);
  summary.emplace("nonce", entry->nonce);
  const auto diff = ha::diffConfigs(entry->before, entry->after, hasFlag(args, "values"));
  printJSON(Object{{"entry", std::move(summary)}, {"diff", ha::toObject(diff)}, {"ok", true}});
  return kOK;
}

}  // namespace

int commandHistory(Args args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  if (!args.empty() && args.front() == "show") return historyShow(args, *cfg);
  // A leading dash marks an option and goes on to the lookup below. Another word is refused, so
  // that "history 5" does not print the whole list in place of entry 5.
  if (!args.empty() && !args.front().starts_with("-"))
    return printFailure("unexpected argument " + args.front() + " (history show N prints one entry)", kUsage);

  std::optional<std::int64_t> limit;
  if (auto [text, found] = optionValue(args, "limit"); found) {
    limit = positiveNumber(text);
    if (!limit) return printFailure("--limit takes a whole number from 1 up", kUsage);
  }
  const std::string dir = ha::historyDir(*cfg);
  auto seqs = ha::historySequences(dir);
  if (!seqs) return printFailure(seqs.error().text(), kFailed);
  ha::json::Array entries;
  // Walks the sequences from the back, and the limit is tested before the read: for 3, 4, 5 and a
  // limit of 2, entries 5 and 4 are printed and 3 is not opened.
  for (auto it = seqs->rbegin(); it != seqs->rend(); ++it) {
    if (limit && static_cast<std::int64_t>(entries.size()) >= *limit) break;
    auto entry = ha::readHistoryEntry(dir, *it);
    // One unreadable entry fails the whole command. Nothing has been printed by then, so standard
    // output holds a single document.
    if (!entry) return printFailure(entry.error().text(), kFailed);
    Object summary = historySummary(*entry);
    summary.emplace("changes", static_cast<std::int64_t>(ha::changeCount(ha::diffConfigs(entry->before, entry->after, false))));
    entries.emplace_back(std::move(summary));
  }
  printJSON(Object{{"entries", std::move(entries)}, {"history_dir", dir}, {"ok", true}});
  return kOK;
}

// The window is on whichever node received the confirmed push: this one
// first, then the peer.
int commandConfirm(Args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // Both attempts share this one deadline: if the local daemon takes 30 of the 40 seconds, the
  // peer has 10 left.
  const ha::Deadline deadline = ha::deadlineAfter(kConfirmDeadline);
  auto local = confirmLocally(*cfg, deadline);
  if (local) {
    printJSON(Object{{"confirmed", confirmedMember(*local)}, {"node", "local"}, {"ok", true}});
    return kOK;
  }
  // A local failure of whatever kind leads on to the peer, so its reason is kept here and the
  // final message can name both.
  std::string why = "local: " + local.error().text();
  if (ha::peerEnrolled(*cfg)) {
    auto peer = ha::peerConfirm(*cfg, deadline, "");
    if (peer) {
      printJSON(Object{{"confirmed", confirmedMember(*peer)}, {"node", "peer"}, {"ok", true}});
      return kOK;
    }
    why += "; peer: " + peer.error().text();
  }
  return printFailure("nothing confirmed: " + why, kRefused);
}

int commandRollback(Args args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // The number must be the first argument; "rollback --force 12" is a usage error.
  auto seq = args.empty() ? std::nullopt : positiveNumber(args.front());
  if (!seq) return printFailure("rollback takes the sequence number of a history entry", kUsage);
  const ha::RollbackOptions options{.dryRun = hasFlag(args, "dry-run"), .force = hasFlag(args, "force")};
  auto done = ha::rollback(*cfg, *seq, ha::deadlineAfter(kRollbackDeadline), ctx.clock, options);

  // Built before the outcome is looked at, so a failed rollback still reports the digests and the
  // diff it got as far as producing.
  Object doc{{"ok", done.ok()}, {"rollback_of", *seq}};
  if (!done.digest.empty()) doc.emplace("digest", done.digest);
  if (!done.baseDigest.empty()) doc.emplace("base_digest", done.baseDigest);
  if (options.dryRun) doc.emplace("dry_run", true);
  if (done.diff) doc.emplace("diff", ha::toObject(*done.diff));
  // A dry run has no "result" member at all; a real run without an answer shows null.
  if (!options.dryRun) doc.emplace("result", done.value ? ha::toValue(*done.value) : Value(nullptr));
  if (!done.ok()) {
    doc.emplace("error", done.error->text());
    addHint(doc, done.error->text(), hintFor(*done.error));
    printJSON(doc);
    // The exit status separates a refused rollback (4) from one that failed (3).
    return done.refused ? kRefused : kFailed;
  }
  printJSON(doc);
  return kOK;
}

}  // namespace cli
