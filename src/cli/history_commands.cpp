// The commands that look back: history, history show.
#include <charconv>
#include <string>

#include "cli/cli.h"
#include "ha/diff.h"
#include "ha/history.h"

namespace cli {

namespace {

using ha::json::Object;
using ha::json::Value;

std::size_t changeCount(const ha::ConfigDiff& d) {
  auto count = [](const ha::SectionDiff& s) { return s.added.size() + s.removed.size() + s.changed.size(); };
  return count(d.samba) + count(d.squidauth);
}

}  // namespace

std::optional<std::int64_t> positiveNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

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
  for (auto it = seqs->rbegin(); it != seqs->rend(); ++it) {
    if (limit && static_cast<std::int64_t>(entries.size()) >= *limit) break;
    auto entry = ha::readHistoryEntry(dir, *it);
    if (!entry) return printFailure(entry.error().text(), kFailed);
    Object summary = historySummary(*entry);
    summary.emplace("changes", static_cast<std::int64_t>(changeCount(ha::diffConfigs(entry->before, entry->after, false))));
    entries.emplace_back(std::move(summary));
  }
  printJSON(Object{{"entries", std::move(entries)}, {"history_dir", dir}, {"ok", true}});
  return kOK;
}

}  // namespace cli
