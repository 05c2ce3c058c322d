/*
 * Keeps each configuration change as a numbered JSON file and finds, reads, rewrites and prunes
 * those files. The directory listing is the only index: file names are parsed back into sequence
 * numbers, and both the next number and the entries to prune follow from the sorted result. A
 * change goes through begin, which stores it as in progress, and then either finish, which records
 * the outcome and prunes, or discard, which deletes it. The store's mutex covers these three; the
 * free reading functions take no lock and rely on entries being replaced atomically.
 */
#include "ha/history.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "ha/fs.h"
#include "ha/json.h"

namespace ha {

namespace {

constexpr std::string_view kEntrySuffix = ".json";
// Wide enough for any sequence a node will reach, so that names sort as numbers.
constexpr int kSeqDigits = 10;

// "0000000042.json" -> 42; anything else (the temporary files, an operator's
// notes) is no entry.
std::optional<std::int64_t> seqOfFileName(std::string_view name) {
  if (!name.ends_with(kEntrySuffix)) return std::nullopt;
  name.remove_suffix(kEntrySuffix.size());
  if (name.size() != static_cast<std::size_t>(kSeqDigits)) return std::nullopt;
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), seq);
  // The end check refuses digits followed by other characters, and the sign check refuses a name
  // such as "-000000042", which has ten characters and parses as -42.
  if (ec != std::errc() || end != name.data() + name.size() || seq <= 0) return std::nullopt;
  return seq;
}

std::string entryPath(const std::string& dir, std::int64_t seq) { return joinPath(dir, historyFileName(seq)); }

Status writeEntry(const std::string& dir, const HistoryEntry& e) {
  auto text = encodeHistoryEntry(e);
  if (!text) return fail(text.error());
  return writeAtomic(entryPath(dir, e.seq), *text, kHistoryFileMode, {.removeTempOnRenameFailure = true});
}

// unique_ptr calls this only for a non-null handle, so a failed opendir closes nothing.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string historyFileName(std::int64_t seq) {
  std::array<char, 32> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), seq);
  std::string_view text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  // Pads on the left: 42 has two digits and gets eight zeros. The size test comes first because
  // the unsigned subtraction would wrap for a longer number.
  std::string name(text.size() < static_cast<std::size_t>(kSeqDigits) ? kSeqDigits - text.size() : 0, '0');
  name.append(text);
  name.append(kEntrySuffix);
  return name;
}

Result<std::string> encodeHistoryEntry(const HistoryEntry& e) {
  json::Record r;
  r.reserve(11);
  r.emplace_back("seq", e.seq);
  r.emplace_back("time", e.time);
  r.emplace_back("kind", e.kind);
  r.emplace_back("sender", e.sender);
  r.emplace_back("sender_fingerprint", e.senderFingerprint);
  r.emplace_back("nonce", e.nonce);
  r.emplace_back("status", e.status);
  r.emplace_back("before_digest", e.beforeDigest);
  r.emplace_back("after_digest", e.afterDigest);
  r.emplace_back("before", toValue(e.before));
  r.emplace_back("after", toValue(e.after));
  return json::encode(json::Value(std::move(r)));
}

Result<HistoryEntry> decodeHistoryEntry(std::string_view text) {
  HistoryEntry e;
  // These names have to match the ones encodeHistoryEntry writes, so a member added there needs
  // its field here too.
  const json::Field fields[] = {
      json::field("seq", e.seq),
      json::field("time", e.time),
      json::field("kind", e.kind),
      json::field("sender", e.sender),
      json::field("sender_fingerprint", e.senderFingerprint),
      json::field("nonce", e.nonce),
      json::field("status", e.status),
      json::field("before_digest", e.beforeDigest),
      json::field("after_digest", e.afterDigest),
      sharedConfigField("before", e.before),
      sharedConfigField("after", e.after),
  };
  if (auto st = json::decodeWholeRecord(text, fields, "history entry"); !st) return fail(st.error());
  return e;
}

std::string historyDir(const Config& cfg) {
  if (!cfg.historyDir.empty()) return cfg.historyDir;
  // With the nonce file at "/a/b/nonces" this gives "/a/b/history".
  return joinPath(dirName(cfg.nonceFile), kHistoryDirName);
}

Result<std::vector<std::int64_t>> historySequences(const std::string& dir) {
  std::vector<std::int64_t> seqs;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return seqs;
    return fail(Error::fromErrno("open", dir, errno));
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* ent = ::readdir(d.get())) {
    if (auto seq = seqOfFileName(ent->d_name)) seqs.push_back(*seq);
  }
  if (errno != 0) return fail(Error::fromErrno("read", dir, errno));
  // readdir promises no order, while callers take back() as the newest and prune from the front.
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

Result<HistoryEntry> readHistoryEntry(const std::string& dir, std::int64_t seq) {
  const std::string path = entryPath(dir, seq);
  auto text = readFile(path);
  if (!text) {
    if (text.error().isNotFound()) return fail("no history entry " + std::to_string(seq));
    return fail(text.error());
  }
  auto e = decodeHistoryEntry(*text);
  if (!e) return fail(Error::wrap("malformed history entry " + path + ": ", e.error()));
  return e;
}

Result<std::optional<HistoryEntry>> newestHistoryEntry(const std::string& dir) {
  auto seqs = historySequences(dir);
  if (!seqs) return fail(seqs.error());
  if (seqs->empty()) return std::optional<HistoryEntry>();
  auto e = readHistoryEntry(dir, seqs->back());
  if (!e) return fail(e.error());
  return std::optional<HistoryEntry>(std::move(*e));
}

Result<std::int64_t> HistoryStore::begin(HistoryEntry entry) {
  // Held from the listing to the write: otherwise two callers could both see 41 as the newest and
  // both write 42, one replacing the other.
  std::lock_guard lock(mu_);
  if (auto st = makeDirs(dir_, kHistoryDirMode); !st) return fail(st.error());
  auto seqs = historySequences(dir_);
  if (!seqs) return fail(seqs.error());
  entry.seq = seqs->empty() ? 1 : seqs->back() + 1;
  entry.status = std::string(kStatusInProgress);
  if (auto st = writeEntry(dir_, entry); !st) {
    // A partly written entry must not count as a change that happened.
    ::unlink(entryPath(dir_, entry.seq).c_str());
    return fail(st.error());
  }
  return entry.seq;
}

Status HistoryStore::finish(std::int64_t seq, std::string_view status) {
  std::lock_guard lock(mu_);
  // Read back from disk so that the rewrite changes the status alone and keeps both
  // configurations.
  auto entry = readHistoryEntry(dir_, seq);
  if (!entry) return fail(entry.error());
  entry->status = std::string(status);
  if (auto st = writeEntry(dir_, *entry); !st) return st;
  auto seqs = historySequences(dir_);
  if (!seqs) return fail(seqs.error());
  // At least one entry stays, so the next begin still has a number to count on from.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(keep_, 1));
  // With five entries and keep at 3, indexes 0 and 1 go. Adding keep to i, not subtracting it from
  // the size, avoids wrapping when there are fewer entries than keep.
  for (std::size_t i = 0; i + keep < seqs->size(); ++i) ::unlink(entryPath(dir_, (*seqs)[i]).c_str());
  return {};
}

void HistoryStore::discard(std::int64_t seq) {
  std::lock_guard lock(mu_);
  ::unlink(entryPath(dir_, seq).c_str());
}

}  // namespace ha
