#include "cli/cli.h"

#include <cstdio>

// Placeholder until the commands of this file are built.
namespace cli {

int commandPeerImport(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandPeerShow(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandConfigSet(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

}  // namespace cli
