// Replacing the node's key, certificate and description as one: a rotation
// that fails at any write or rename leaves the three files as they were, and
// one that is killed part way is undone before the pair is next loaded, so a
// reader never pairs the new certificate with the old key.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha {

// Holds the old contents while the new files go into place; its presence
// means "undo": recovery writes the old contents back.
inline constexpr std::string_view kRotationJournalName = "rotation.journal";
// Serialises a rotation with the recovery of an interrupted one.
inline constexpr std::string_view kRotationLockName = "rotation.lock";

struct IdentityFile {
  std::string_view name;  // inside the identity directory
  std::string content;
  mode_t mode;
};

// Test seam: called after each step with its name ("stage node.crt",
// "journal", "install node.key", "commit", ...); an error fails the rotation
// at that point as a failed write or rename would, and a test may stop the
// process there to see what a crash leaves.
using RotationStep = std::function<Status(std::string_view step)>;

// Called under the rotation's lock, once an interrupted rotation has been
// undone and before anything is written: an error refuses the rotation with
// nothing changed (a first identity that finds one in place, say).
using RotationCheck = std::function<Status()>;

// Stages every file as <name>.tmp, records the old contents in the journal,
// renames the staged files into place, then removes the journal (the commit).
// On any failure the old contents are written back before the error returns.
Status replaceIdentityFiles(const std::string& dir, std::span<const IdentityFile> files,
                            const RotationStep& afterStep = {}, const RotationCheck& check = {});

// Undoes a rotation that a crash interrupted, if the directory holds one.
Status recoverRotation(const std::string& dir);

// Runs `read` (which reads files of the identity in `dir`) once an
// interrupted rotation has been undone, with rotations held off until it
// returns: what it reads is one identity, the one that every later read finds
// too, never a new file that an undo takes back or a new certificate beside
// the old key. Readers do not hold each other up, and a reader waits for a
// rotation for at most kLockWait. The directory needs no lock file for this.
Status readSettledIdentity(const std::string& dir, const std::function<Status()>& read);

}  // namespace ha
