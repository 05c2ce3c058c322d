#include "cli/cli.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ha/platform.h"

namespace cli {

namespace {

using Handler = int (*)(Args, const std::string&);

struct Command {
  std::string_view word;
  Handler handler;
};

// `version` is answered in `run` itself: it must work without a readable configuration.
constexpr Command kCommands[] = {
    {"serve", commandServe},           {"state", commandState},         {"status", commandStatus},
    {"sync", commandSync},             {"cert-init", commandCertInit},  {"cert-show", commandCertShow},
    {"peer-import", commandPeerImport}, {"peer-show", commandPeerShow}, {"config-set", commandConfigSet},
};

// Output errors are deliberately ignored: there is nobody left to tell.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

ha::json::Object versionDocument() {
  return {
      {"name", ha::kProgramName},
      {"product", ha::kProduct},
      {"schema_version", ha::kSchemaVersion},
      {"version", ha::kVersion},
  };
}

}  // namespace

int run(Args args) {
  if (args.empty()) return usage();
  // Write errors on standard output are ignored rather than fatal, and a
  // helper that exits without reading its input must not end a command.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string configPath = envOr(ha::kConfigPathEnv, ha::kDefaultConfigPath);
  const std::string& word = args.front();
  const Args rest = args.subspan(1);
  if (word == "version") {
    printJSON(versionDocument());
    return kOK;
  }
  for (const auto& c : kCommands) {
    if (word == c.word) return c.handler(rest, configPath);
  }
  return usage();
}

std::string envOr(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

int usage() {
  writeTo(stderr, "usage: talvo-ha <version|serve|state|status|sync|cert-init|cert-show|peer-import|peer-show|config-set>\n");
  return kUsage;
}

std::pair<std::string, bool> optionValue(Args args, std::string_view name) {
  const std::string bare = "--" + std::string(name);
  const std::string withEquals = bare + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == bare && i + 1 < args.size()) return {args[i + 1], true};
    if (arg.starts_with(withEquals)) return {arg.substr(withEquals.size()), true};
  }
  return {"", false};
}

bool hasFlag(Args args, std::string_view name) {
  const std::string flag = "--" + std::string(name);
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

void printJSON(const ha::json::Value& v) {
  auto text = ha::json::encode(v, {.indent = 2});
  if (!text) {
    writeTo(stderr, "talvo-ha: cannot encode output\n");
    return;
  }
  text->push_back('\n');
  writeTo(stdout, *text);
}

void printError(const ha::Error& e) {
  std::string line = "talvo-ha: ";
  line += e.text();
  line += '\n';
  writeTo(stderr, line);
}

ha::json::Object publicConfig(const ha::Config& cfg) {
  return {
      {"allow_domain_change", cfg.allowDomainChange},
      {"enrolled_at", cfg.enrolledAt},
      {"listen_address", cfg.listenAddress},
      {"listen_port", cfg.listenPort},
      {"peer_address", cfg.peerAddress},
      {"peer_enrolled", peerEnrolled(cfg)},
      {"peer_fingerprint", cfg.peerFingerprint},
  };
}

ha::json::Object failureDocument(std::string_view error) { return {{"error", error}, {"ok", false}}; }

int printFailure(std::string_view error, int status) {
  printJSON(failureDocument(error));
  return status;
}

bool peerEnrolled(const ha::Config& cfg) { return !cfg.peerAddress.empty() && !cfg.peerCertFile.empty(); }

ha::Result<ha::Config> loadOrDefault(const std::string& configPath) {
  auto cfg = ha::loadConfig(configPath);
  if (!cfg && cfg.error().isNotFound()) return ha::defaultConfig();
  return cfg;
}

}  // namespace cli
