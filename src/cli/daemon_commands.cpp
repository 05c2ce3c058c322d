#include "cli/cli.h"

#include <cstdio>

// Placeholder until the commands of this file are built.
namespace cli {

int commandServe(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandState(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandStatus(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandSync(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

}  // namespace cli
