#include "ha/cert/rotation.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "ha/cert/identity.h"
#include "ha/fs.h"
#include "ha/json.h"
#include "ha/types.h"

namespace ha {

namespace {

constexpr std::string_view kStagedSuffix = ".tmp";

// One old file: its name and its content, absent when there was no file.
struct Previous {
  std::string name;
  std::optional<std::string> content;
  mode_t mode;
};

Result<Fd> lockRotation(const std::string& dir) {
  const std::string path = joinPath(dir, kRotationLockName);
  auto fd = openLockFile(path, true);
  if (!fd) return fail(fd.error());
  if (auto st = lockWaiting(*fd, LockKind::Exclusive, path); !st) return fail(st.error());
  return fd;
}

Result<std::vector<Previous>> readPrevious(const std::string& dir, std::span<const IdentityFile> files) {
  std::vector<Previous> out;
  for (const auto& f : files) {
    auto text = readFile(joinPath(dir, f.name));
    if (!text && !text.error().isNotFound()) return fail(text.error());
    out.push_back({std::string(f.name), text ? std::optional(std::move(*text)) : std::nullopt, f.mode});
  }
  return out;
}

std::string encodeJournal(const std::vector<Previous>& previous) {
  json::Array entries;
  for (const auto& p : previous) {
    entries.emplace_back(json::Object{{"name", p.name},
                                      {"content", p.content ? json::Value(*p.content) : json::Value(nullptr)},
                                      {"mode", static_cast<std::int64_t>(p.mode)}});
  }
  return mustJSON(json::Value(std::move(entries)));
}

Result<std::vector<Previous>> decodeJournal(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto doc = json::parse(*text);
  auto bad = [&] { return fail("malformed rotation journal " + path); };
  if (!doc || doc->kind() != json::Kind::Array) return bad();
  std::vector<Previous> out;
  for (const auto& e : doc->asArray()) {
    const json::Value* name = e.find("name");
    const json::Value* content = e.find("content");
    const json::Value* mode = e.find("mode");
    const bool numeric = mode && (mode->kind() == json::Kind::Int || mode->kind() == json::Kind::Number);
    if (!name || !name->isString() || !content || !(content->isString() || content->isNull()) || !numeric) {
      return bad();
    }
    const auto bits = mode->kind() == json::Kind::Int ? mode->asInt() : static_cast<std::int64_t>(mode->asNumber());
    out.push_back({std::string(name->asString()),
                   content->isNull() ? std::nullopt : std::optional<std::string>(content->asString()),
                   static_cast<mode_t>(bits)});
  }
  return out;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", path, errno));
  return {};
}

// Puts every old file back as it was (or removes a file that did not exist),
// drops what was staged, and only then the journal: until it is gone, a crash
// here is undone again by the next recovery.
Status rollBack(const std::string& dir, const std::vector<Previous>& previous) {
  for (const auto& p : previous) {
    const std::string target = joinPath(dir, p.name);
    Status st = p.content ? writeAtomic(target, *p.content, p.mode) : removeFile(target);
    if (!st) return st;
    if (auto removed = removeFile(target + std::string(kStagedSuffix)); !removed) return removed;
  }
  return removeFile(joinPath(dir, kRotationJournalName));
}

Status install(const std::string& dir, std::string_view name) {
  const std::string target = joinPath(dir, name);
  const std::string staged = target + std::string(kStagedSuffix);
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(Error::fromErrno("rename", staged + " " + target, errno));
  return {};
}

Status step(const RotationStep& afterStep, std::string_view name, std::string_view file = {}) {
  if (!afterStep) return {};
  return afterStep(file.empty() ? std::string(name) : std::string(name) + " " + std::string(file));
}

// Stages, journals and installs; any failure is the caller's to roll back.
Status rotate(const std::string& dir, std::span<const IdentityFile> files, const std::vector<Previous>& previous,
              const RotationStep& afterStep) {
  for (const auto& f : files) {
    const std::string staged = joinPath(dir, f.name) + std::string(kStagedSuffix);
    if (auto st = writeAtomic(staged, f.content, f.mode, {.removeTempOnRenameFailure = true}); !st) return st;
    if (auto st = step(afterStep, "stage", f.name); !st) return st;
  }
  if (auto st = writeAtomic(joinPath(dir, kRotationJournalName), encodeJournal(previous), kKeyFileMode); !st) return st;
  if (auto st = step(afterStep, "journal"); !st) return st;
  for (const auto& f : files) {
    if (auto st = install(dir, f.name); !st) return st;
    if (auto st = step(afterStep, "install", f.name); !st) return st;
  }
  if (auto st = removeFile(joinPath(dir, kRotationJournalName)); !st) return st;
  return step(afterStep, "commit");
}

Status recoverLocked(const std::string& dir) {
  const std::string journal = joinPath(dir, kRotationJournalName);
  if (!pathExists(journal)) return {};
  auto previous = decodeJournal(journal);
  if (!previous) return fail(previous.error());
  return rollBack(dir, *previous);
}

}  // namespace

Status replaceIdentityFiles(const std::string& dir, std::span<const IdentityFile> files, const RotationStep& afterStep,
                            const RotationCheck& check) {
  auto lock = lockRotation(dir);
  if (!lock) return fail(lock.error());
  if (auto st = recoverLocked(dir); !st) return st;
  if (check) {
    if (auto st = check(); !st) return st;
  }
  auto previous = readPrevious(dir, files);
  if (!previous) return fail(previous.error());
  Status done = rotate(dir, files, *previous, afterStep);
  if (done) return done;
  // The rotation's own error is what the operator reads. Before the journal
  // nothing was replaced and only the staged files go; after it the old
  // contents go back, and a failed undo is retried by the next recovery,
  // because the journal stays.
  if (pathExists(joinPath(dir, kRotationJournalName))) {
    (void)rollBack(dir, *previous);
  } else {
    for (const auto& f : files) (void)removeFile(joinPath(dir, f.name) + std::string(kStagedSuffix));
  }
  return done;
}

Status recoverRotation(const std::string& dir) {
  // Checked without the lock first: loading the pair is the common case and
  // must not need to create the lock file.
  if (!pathExists(joinPath(dir, kRotationJournalName))) return {};
  auto lock = lockRotation(dir);
  if (!lock) return fail(Error::wrap("cannot undo an interrupted identity rotation: ", lock.error()));
  if (auto st = recoverLocked(dir); !st) return fail(Error::wrap("cannot undo an interrupted identity rotation: ", st.error()));
  return {};
}

namespace {

// A reader that may not open the lock (a user other than the identity's
// owner, who may still read the certificate) can neither hold a rotation off
// nor undo one: it trusts what it read only when no rotation was under way
// before or after the read.
Status readUnlocked(const std::string& dir, const std::string& journal, const std::function<Status()>& read) {
  const auto unsettled = [&] {
    return fail("the identity in " + dir + " is being rotated, or its rotation was interrupted: " +
                "read it as the owner of the directory to settle it");
  };
  if (pathExists(journal)) return unsettled();
  Status done = read();
  if (pathExists(journal)) return unsettled();
  return done;
}

}  // namespace

Status readSettledIdentity(const std::string& dir, const std::function<Status()>& read) {
  const std::string lockPath = joinPath(dir, kRotationLockName);
  const std::string journal = joinPath(dir, kRotationJournalName);
  for (;;) {
    auto lock = openLockFile(lockPath, false);
    if (!lock && lock.error().code() == std::errc::permission_denied) return readUnlocked(dir, journal, read);
    if (!lock && !lock.error().isNotFound()) return fail(lock.error());
    if (lock) {
      if (auto st = lockWaiting(*lock, LockKind::Shared, lockPath); !st) return st;
    }
    if (pathExists(journal)) {
      // The undo needs the lock to itself, which this reader's own lock would deny.
      if (lock) lock->reset();
      if (auto st = recoverRotation(dir); !st) return st;
      continue;
    }
    Status done = read();
    // Without a lock file no rotation has run here yet. One that starts makes
    // the file before it changes anything, so files read while it is still
    // missing afterwards were untouched by any rotation; otherwise read again.
    if (lock || !pathExists(lockPath)) return done;
  }
}

}  // namespace ha
