#include "cli/cli.h"

#include <cstdio>

namespace cli {

int run(Args args) {
  (void)args;
  std::fputs("talvo-ha: not yet built\n", stderr);
  return kFailed;
}

}  // namespace cli
