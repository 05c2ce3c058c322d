// The command front end: dispatch, option lookup, JSON printing, exit statuses.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/json.h"

namespace cli {

using Args = std::span<const std::string>;

enum ExitStatus : int { kOK = 0, kUsage = 2, kFailed = 3, kRefused = 4 };

int run(Args args);
std::string envOr(std::string_view name, std::string_view fallback);
int usage();
std::pair<std::string, bool> optionValue(Args args, std::string_view name);
bool hasFlag(Args args, std::string_view name);
// Indented by two spaces, one line feed after; "talvo-ha: cannot encode output" on failure.
void printJSON(const ha::json::Value& v);
// "talvo-ha: <error>" on standard error.
void printError(const ha::Error& e);
// The seven-member summary embedded as "config".
ha::json::Object publicConfig(const ha::Config& cfg);
// {"error": …, "ok": false}, for commands that add members of their own.
ha::json::Object failureDocument(std::string_view error);
// Prints the failure document and returns `status`.
int printFailure(std::string_view error, int status);
// A peer address and a peer certificate file: the rule of "peer_enrolled".
bool peerEnrolled(const ha::Config& cfg);
// The stored configuration, or the defaults when the file does not exist yet;
// a file that exists but cannot be read or decoded is an error, so the
// commands that save never replace it.
ha::Result<ha::Config> loadOrDefault(const std::string& configPath);

int commandServe(Args args, const std::string& configPath);
int commandState(Args args, const std::string& configPath);
int commandStatus(Args args, const std::string& configPath);
int commandSync(Args args, const std::string& configPath);
int commandCertInit(Args args, const std::string& configPath);
int commandCertShow(Args args, const std::string& configPath);
int commandPeerImport(Args args, const std::string& configPath);
int commandPeerShow(Args args, const std::string& configPath);
int commandConfigSet(Args args, const std::string& configPath);

// Certificate description of a file / the node's own certificate (never fails).
ha::Result<ha::json::Object> certInfo(const std::string& path);
ha::json::Object identityInfo(const ha::Config& cfg);

}  // namespace cli
