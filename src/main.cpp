/*
 * Hands the arguments to cli::run.
 */
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // With argc 0, skipping a name would overrun argv's end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::run(args);
}
