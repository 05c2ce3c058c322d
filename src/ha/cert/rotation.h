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

// Stages every file as <name>.tmp, records the old contents in the journal,
// renames the staged files into place, then removes the journal (the commit).
// On any failure the old contents are written back before the error returns.
Status replaceIdentityFiles(const std::string& dir, std::span<const IdentityFile> files,
                            const RotationStep& afterStep = {});

// Undoes a rotation that a crash interrupted, if the directory holds one.
Status recoverRotation(const std::string& dir);

}  // namespace ha
