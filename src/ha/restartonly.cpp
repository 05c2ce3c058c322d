#include "ha/restartonly.h"

#include <functional>
#include <string_view>

namespace ha {

namespace {

// Bound once: the listeners, the worker's user and the replay store (whose
// file holds the nonces of the running window) stay what the daemon started with.
struct RestartOnly {
  std::string_view name;
  std::function<bool(const Config&, const Config&)> differs;
  std::function<void(Config&, const Config&)> keep;
};

template <class T>
RestartOnly restartOnly(std::string_view name, T Config::*member) {
  return {name, [member](const Config& a, const Config& b) { return a.*member != b.*member; },
          [member](Config& next, const Config& running) { next.*member = running.*member; }};
}

const std::vector<RestartOnly>& restartOnlyMembers() {
  static const std::vector<RestartOnly> members{
      restartOnly("listen_address", &Config::listenAddress), restartOnly("listen_port", &Config::listenPort),
      restartOnly("socket_path", &Config::socketPath),       restartOnly("run_as", &Config::runAs),
      restartOnly("nonce_file", &Config::nonceFile),
  };
  return members;
}

}  // namespace

std::vector<std::string> restartOnlyDifferences(const Config& file, const Config& running) {
  std::vector<std::string> names;
  for (const auto& m : restartOnlyMembers())
    if (m.differs(file, running)) names.emplace_back(m.name);
  return names;
}

void keepRestartOnly(Config& next, const Config& running) {
  for (const auto& m : restartOnlyMembers()) m.keep(next, running);
}

}  // namespace ha
