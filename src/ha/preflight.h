// What `serve` needs before it binds anything, checked without binding: the
// rc.d script's configtest, and its start, which must fail visibly instead of
// reporting success for a daemon that exits at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/platform.h"

namespace ha {

struct PreflightCheck {
  std::string name;
  std::string path;
  std::optional<Error> error;  // none: passed
  std::string note;            // what an operator should know although it passed
};

// The fixed platform paths the checks read; tests point them elsewhere.
struct PreflightPaths {
  std::string_view interpreter = kPhpInterpreter;
  std::string_view installationRecord = kInstallationRecord;
  std::string_view workerRoot = kWorkerRoot;
};

struct Preflight {
  std::vector<PreflightCheck> checks;
  std::string nodeID;  // as serve will compute it

  // The first failure, as serve would report it; none when every check passed.
  const Error* firstError() const;
};

// Every check of a loaded configuration, in the order serve meets them; a
// failure does not stop the others, so that one run shows everything there
// is to mend. A check that needs an earlier one to pass says so instead of
// repeating its error.
Preflight preflight(std::string_view configPath, const Config& cfg, const PreflightPaths& paths = {});

}  // namespace ha
