#include "cli/cli.h"

#include <cstdio>

// Placeholder until the commands of this file are built.
namespace cli {

int commandCertInit(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

int commandCertShow(Args, const std::string&) {
  std::fputs("talvo-ha: command not built yet\n", stderr);
  return kFailed;
}

ha::Result<ha::json::Object> certInfo(const std::string& path) { return std::unexpected(ha::Error("not built: " + path)); }
ha::json::Object identityInfo(const ha::Config&) { return {}; }

}  // namespace cli
