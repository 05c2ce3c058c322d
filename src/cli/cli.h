// The command front end: dispatch, option lookup, JSON printing, exit statuses.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/error.h"
#include "ha/json.h"

namespace ha {
struct LostAnswer;
struct Outdated;
}

namespace cli {

using Args = std::span<const std::string>;

enum ExitStatus : int { kOK = 0, kUsage = 2, kFailed = 3, kRefused = 4 };

// What every command gets from the front end besides its arguments: the
// configuration path resolved once, and the one clock of this run.
struct Context {
  std::string configPath;
  ha::Clock clock;
};

int run(Args args);
// `run` with the clock given: the seam tests use to run a command at a fixed instant.
int run(Args args, const ha::Clock& clock);
std::string envOr(std::string_view name, std::string_view fallback);
int usage();
std::pair<std::string, bool> optionValue(Args args, std::string_view name);
bool hasFlag(Args args, std::string_view name);
// True when `--name` ends the arguments with no value after it: for the
// options whose absence means something else than intended (a check with the
// default time limit, a push with no confirmation window), a usage error.
bool valueMissingAtEnd(Args args, std::string_view name);
// The spellings of a boolean option's value: the one set that --help, the
// manual page and the parser share. Case matters, as it always did.
inline constexpr std::string_view kTrueWords[] = {"true", "yes", "1"};
inline constexpr std::string_view kFalseWords[] = {"false", "no", "0"};
struct BooleanOption {
  bool value = false;
  bool found = false;
  // A value outside the spellings is read as false, as it always was; the
  // warning names it, so that a typo of "true" is not taken in silence.
  std::optional<std::string> warning;
};
BooleanOption booleanOption(Args args, std::string_view name);
// Indented by two spaces, one line feed after; "talvo-ha: cannot encode output" on failure.
void printJSON(const ha::json::Value& v);
// "talvo-ha: <error>" on standard error.
void printError(const ha::Error& e);
// The items with `separator` between them.
std::string joinedWith(const std::vector<std::string>& items, std::string_view separator);
// Plain text on standard output, as given.
void printText(std::string_view text);
// The seven-member summary embedded as "config".
ha::json::Object publicConfig(const ha::Config& cfg);
// {"error": …, "ok": false}, for commands that add members of their own.
ha::json::Object failureDocument(std::string_view error);
// Prints the failure document and returns `status`.
int printFailure(std::string_view error, int status);
// The failure document with the next step for the operator: `hint` in the
// document, and the error and the hint as lines on standard error.
int printFailure(std::string_view error, const std::optional<std::string>& hint, int status);
// Adds `hint` to a document and writes "talvo-ha: <error>" and "talvo-ha: hint: <hint>" to
// standard error; no-op without a hint.
void addHint(ha::json::Object& doc, std::string_view error, const std::optional<std::string>& hint);
// `warning` in a document, the texts joined by "; ", and each as a line
// "talvo-ha: warning: <text>" on standard error; no-op without warnings.
void addWarnings(ha::json::Object& doc, const std::vector<std::string>& warnings);
// Each as "talvo-ha: warning: <text>" on standard error.
void printWarnings(const std::vector<std::string>& warnings);
// "talvo-ha: hint: <hint>" on standard error; no-op without a hint.
void printHint(const std::optional<std::string>& hint);
// An operator's change recorded in the audit trail (the configuration's
// audit_file and the system log); never fails.
void auditChange(const ha::Config& cfg, std::string_view event, std::string_view detail, const Context& ctx);
// `peer_errors` in a document: the entries of the error record the peer
// answered with, when `e` carries them; the error's text stays as it is.
void addPeerErrors(ha::json::Object& doc, const ha::Error& e);
// The next step for an error an operator can act on, else nullopt.
std::optional<std::string> hintFor(const ha::Error& e);
// How the daemon takes over what the files say, as an operator runs it.
inline constexpr std::string_view kReloadService = "service talvo_ha reload";
inline constexpr std::string_view kRestartService = "service talvo_ha restart";
// The step that makes the daemon take over the files: a restart when a
// restart-only setting differs, else a reload; nullopt when nothing differs.
std::optional<std::string> outdatedHint(const ha::Outdated& o);
// What the peer's state, read again after an apply's answer was lost, tells of the configuration sent.
std::string lostAnswerHint(const ha::LostAnswer& lost);
// The stored configuration, or the defaults when the file does not exist yet;
// a file that exists but cannot be read or decoded is an error, so the
// commands that save never replace it.
// `warnings` gets a line for each member of the file that no setting reads:
// its setting keeps the default, and the save leaves it out.
ha::Result<ha::Config> loadOrDefault(const std::string& configPath, std::vector<std::string>& warnings);

int commandServe(Args args, const Context& ctx);
int commandState(Args args, const Context& ctx);
int commandStatus(Args args, const Context& ctx);
int commandSync(Args args, const Context& ctx);
int commandDiff(Args args, const Context& ctx);
int commandCertInit(Args args, const Context& ctx);
int commandCertShow(Args args, const Context& ctx);
int commandPeerImport(Args args, const Context& ctx);
int commandPeerShow(Args args, const Context& ctx);
int commandConfigSet(Args args, const Context& ctx);
int commandHistory(Args args, const Context& ctx);
int commandRollback(Args args, const Context& ctx);
int commandConfirm(Args args, const Context& ctx);

// A decimal whole number above zero, nothing else.
std::optional<std::int64_t> positiveNumber(std::string_view text);

// Certificate description of a file / the node's own certificate (never fails).
ha::Result<ha::json::Object> certInfo(const std::string& path);
ha::json::Object identityInfo(const ha::Config& cfg);

}  // namespace cli
