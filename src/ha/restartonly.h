// The settings a running daemon bound at start: its listeners, its worker's
// user and its replay store. A reload keeps their running values; only a
// restart takes the file's.
#pragma once

#include <string>
#include <vector>

#include "ha/config.h"

namespace ha {

// The restart-only members, named as in the file, whose value in `file`
// differs from the one the daemon runs with.
std::vector<std::string> restartOnlyDifferences(const Config& file, const Config& running);

// `next` with every restart-only member set to its running value.
void keepRestartOnly(Config& next, const Config& running);

}  // namespace ha
