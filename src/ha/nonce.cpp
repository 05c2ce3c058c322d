/*
 * Refuses a request nonce seen within the last two windows by keeping accepted ones in a JSON
 * file. Both public methods share one path: check the length, take the mutex, load the file, drop
 * stale entries, look the nonce up, add it and write the whole file back. Nothing is cached
 * between calls, so the file carries all state from one call to the next.
 */
#include "ha/nonce.h"

#include <charconv>
#include <map>
#include <optional>

#include "ha/audit.h"
#include "ha/fs.h"
#include "ha/json.h"

namespace ha {
namespace {

constexpr mode_t kNonceFileMode = 0600;
constexpr std::int64_t kNonceFileSchemaVersion = 1;

struct NonceFile {
  // Only carried along: a number read from the file is written back as it was, and 1 is used
  // otherwise.
  std::int64_t schemaVersion = kNonceFileSchemaVersion;
  // Unset when the file has no such member or holds null; it must be set before pruning or
  // encoding, which dereference it.
  std::optional<std::map<std::string, std::string>> nonces;
};

// The file is ours alone, but whatever it holds must never stop a request:
// each member that decodes counts, each one that does not is left out.
Status readSchemaVersionLeniently(json::Reader& r, void* target) {
  auto token = r.peek();
  if (!token) return fail(token.error());
  if (*token != json::Reader::Token::Number) return r.skipValue();
  auto literal = r.readNumberLiteral();
  if (!literal) return fail(literal.error());
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(literal->data(), literal->data() + literal->size(), v);
  // The whole literal has to be consumed: for 1.5 the conversion succeeds but stops at the point,
  // so the target keeps its earlier value.
  if (ec == std::errc() && end == literal->data() + literal->size()) *static_cast<std::int64_t*>(target) = v;
  return {};
}

Status readNoncesLeniently(json::Reader& r, void* target) {
  auto& nonces = *static_cast<std::optional<std::map<std::string, std::string>>*>(target);
  auto token = r.peek();
  if (!token) return fail(token.error());
  if (*token == json::Reader::Token::Null) {
    nonces.reset();
    return r.readNull();
  }
  if (*token != json::Reader::Token::BeginObject) return r.skipValue();
  if (auto st = r.beginObject(); !st) return st;
  if (!nonces) nonces.emplace();
  for (;;) {
    auto key = r.nextMember();
    if (!key) return fail(key.error());
    if (!*key) return {};
    auto valueToken = r.peek();
    if (!valueToken) return fail(valueToken.error());
    if (*valueToken == json::Reader::Token::String) {
      auto value = r.readString();
      if (!value) return fail(value.error());
      (*nonces)[std::move(**key)] = std::move(*value);
    } else {
      // A later entry of the wrong type replaces an earlier one with nothing.
      nonces->erase(**key);
      if (auto st = r.skipValue(); !st) return st;
    }
  }
}

NonceFile loadNonceFile(const std::string& path) {
  NonceFile file;
  auto text = readFile(path);
  if (!text) return file;
  // A file that is not one whole JSON value contributes nothing at all.
  json::Reader check(*text);
  // This pass uses up its reader, so decoding below starts again with a fresh one.
  if (!check.skipValue() || !check.expectEnd()) return file;
  json::Reader r(*text);
  const json::Field fields[] = {{"schema_version", readSchemaVersionLeniently, &file.schemaVersion},
                                {"nonces", readNoncesLeniently, &file.nonces}};
  // Only a top level that is no object fails here: nothing in it names a member.
  if (!json::decodeRecord(r, fields)) return NonceFile{};
  return file;
}

void prune(std::map<std::string, std::string>& nonces, TimePoint horizon) {
  std::erase_if(nonces, [horizon](const auto& entry) {
    // An entry whose time does not parse has no known age and would otherwise stay forever, so it
    // goes too.
    auto at = parseTime(entry.second);
    return !at || *at < horizon;
  });
}

std::string encodeNonceFile(const NonceFile& file) {
  json::Object nonces;
  for (const auto& [key, at] : *file.nonces) nonces.emplace(key, json::Value(at));
  json::Record record{{"schema_version", json::Value(file.schemaVersion)}, {"nonces", json::Value(std::move(nonces))}};
  // Texts and integers always encode.
  return json::encode(json::Value(std::move(record))).value_or(std::string());
}

}  // namespace

Status NonceStore::accept(std::string_view nonce, TimePoint now, std::chrono::seconds window) {
  return record(nonce, now, window, true);
}

Status NonceStore::tryAccept(std::string_view nonce, TimePoint now, std::chrono::seconds window) {
  return record(nonce, now, window, false);
}

Status NonceStore::record(std::string_view nonce, TimePoint now, std::chrono::seconds window, bool wait) {
  if (nonce.size() < kNonceMin || nonce.size() > kNonceMax) return fail("nonce length is invalid");
  // The fingerprint is the key, so the file does not hold the nonce as sent.
  std::string key = fingerprintString(nonce);

  std::lock_guard lock(mu_);
  NonceFile file = loadNonceFile(path_);
  if (!file.nonces) file.nonces.emplace();
  // With a window of 300 s at 12:00:00 the horizon is 11:50:00: an entry from that very second
  // stays, one from 11:49:59 goes.
  prune(*file.nonces, now - 2 * window);
  // Returning before the write leaves the time of the first use in place, so replays do not
  // prolong an entry.
  if (file.nonces->contains(key)) return fail("replayed request nonce");
  (*file.nonces)[key] = formatTime(now);
  const std::string text = encodeNonceFile(file);
  constexpr AtomicWriteOptions kOptions{.removeTempOnRenameFailure = true};
  // The nonce counts as accepted only if this write succeeds; the updated map is local and is lost
  // on an error.
  return wait ? writeAtomic(path_, text, kNonceFileMode, kOptions) : tryWriteAtomic(path_, text, kNonceFileMode, kOptions);
}

}  // namespace ha
