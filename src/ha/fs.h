// File-system primitives with operator-readable errors ("open /p: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha {

// Every directory the system creates for its own files: no access for others.
inline constexpr mode_t kDirMode = 0750;

// Whole file. Errors: "open PATH: ...", "read PATH: ...".
Result<std::string> readFile(const std::string& path);
// Creates dir and missing parents with `mode`; existing directories are left alone.
Status makeDirs(const std::string& dir, mode_t mode);
// True when the path's status can be read.
bool pathExists(const std::string& path);

struct AtomicWriteOptions {
  bool removeTempOnRenameFailure = false;
};
// Parents made 0750; write PATH.tmp (created with `mode`), flush it to stable
// storage, set its mode exactly (removing it if that fails), rename it over
// PATH, then flush the directory. Readers see the old or the new content.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts = {});

// Lexical path helpers (no file-system access).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);  // joined, then cleaned
std::string dirName(std::string_view path);                     // "." when there is none
}  // namespace ha
