/*
 * Turns a command line into a call of one handler and that handler's result into output and an
 * exit status. A constant table describes each command, and lookup, argument checks and help texts
 * read that table, so what is accepted and what is documented share one source. An argument list
 * passes from `run` to `dispatch`, which answers help first, then refuses arguments the command
 * does not take, and only then calls the handler. The remaining functions are the handlers' tools:
 * option readers that work on the checked arguments, and printers that send documents to stdout
 * and diagnostics to stderr.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ha/audit.h"
#include "ha/fs.h"
#include "ha/peer.h"
#include "ha/platform.h"
#include "ha/tls.h"

namespace cli {

namespace {

using Handler = int (*)(Args, const Context&);

// One row of a command's option table. The members are views, so they must refer to text that
// outlives the table, as the string literals below do.
struct Option {
  std::string_view name;       // without the dashes
  // Also decides parsing: a non-empty placeholder makes `strayArgument` pass over the argument
  // after a bare option, while an empty one makes it refuse `--name=value`.
  std::string_view value;      // placeholder of its value; empty for a flag
  std::string_view help;
  // Drops the square brackets in the synopsis. `strayArgument` does not test it, so a handler has
  // to notice by itself that the option is absent.
  bool required = false;
};

// What `dispatch` and the help texts know of a command. `options` is a span over one of the arrays
// below, which have static storage and so outlive it.
struct Command {
  std::string_view word;
  Handler handler;             // nullptr: answered in `run` itself
  std::string_view summary;
  std::span<const Option> options;
  // Commands that change something refuse a word that is neither an option
  // nor an option's value: `sync now` must not push as if the word meant
  // something. Options are checked on every command, read-only ones too: a
  // mistyped `status --chek` that prints a document would pass a check.
  bool refusesStrayWords = false;
  // The words a command takes besides its options ("[command]" for help); empty: none.
  std::string_view operand = {};
  // Counts only when `operand` is not empty. `history` needs 2, for `show` and its number; the
  // others that take a word keep 1.
  std::size_t operandWords = 1;
};

// Listed in each table so that the command's help mentions it, but left out of the synopsis.
// `dispatch` acts on it before the tables are consulted.
constexpr Option kHelpOption{"help", "", "print this help and exit (also -h)"};
constexpr std::string_view kShortHelp = "-h";
constexpr std::string_view kBooleanPlaceholder = "true|false";
// Written by hand, unlike the warning in `booleanOption`, which is built from the word lists. A
// change to those lists has to be repeated here.
constexpr std::string_view kBooleanHelp =
    "true, yes or 1; false, no or 0; any other value is read as false, with a warning";

constexpr Option kServeOptions[] = {
    {"check", "", "load and check what the daemon needs (configuration, identity, key pair, peer certificate, "
                  "installation record, interpreter, helper, worker), print what was checked and exit 0 or 3; "
                  "binds nothing"},
    kHelpOption,
};
constexpr Option kStatusOptions[] = {
    {"check", "", "print one monitoring line, with performance data after a bar, instead of the document; exit 0 OK, "
                   "1 WARNING, 2 CRITICAL, 3 UNKNOWN"},
    {"timeout", "SECONDS", "with --check: give up on the daemons after SECONDS (1 to 3600, default 10), so that the "
                           "line comes before the monitoring system's own limit"},
    kHelpOption,
};
constexpr Option kSyncOptions[] = {
    {"dry-run", "", "read both states, check the guards and print the differences; send and write nothing"},
    {"if-changed", "", "send nothing when the peer already holds this node's configuration"},
    {"force", "", "push even from a secondary node, or an empty configuration over a full one"},
    {"confirm", "SECONDS", "confirmed push: the peer takes the change back by itself unless it is confirmed within "
                           "SECONDS (30 to 3600); this node confirms once it reaches the peer again"},
    {"no-auto-confirm", "", "with --confirm: leave the confirmation to the operator (talvo-ha confirm, either node)"},
    kHelpOption,
};
constexpr Option kDiffOptions[] = {
    {"values", "", "include the old (peer) and new (local) value of each difference; sections may hold secrets"},
    kHelpOption,
};
constexpr Option kCertInitOptions[] = {
    {"address", "A", "this node's address as the peer reaches it; also the listen address"},
    {"hostname", "H", "this node's host name (common name and DNS name of the certificate)"},
    {"dir", "D", "the identity directory (default /var/db/talvo/ha)"},
    {"force", "", "replace an existing identity (rotation)"},
    kHelpOption,
};
constexpr Option kPeerImportOptions[] = {
    {"file", "F", "the peer's certificate (its node.crt)", true},
    {"address", "host:port", "the peer daemon's address, as its certificate names it", true},
    {"fingerprint", "sha256:...", "the fingerprint the peer's cert-show printed, carried over a trusted channel"},
    kHelpOption,
};
constexpr Option kConfigSetOptions[] = {
    {"listen-address", "A", "address of the peer listener; empty means 127.0.0.1"},
    {"listen-port", "P", "port of the peer listener, 1 to 65535"},
    {"peer-address", "host:port", "the peer daemon's address; empty clears it"},
    {"allow-domain-change", kBooleanPlaceholder, kBooleanHelp},
    {"sync-role", "any|primary|secondary", "a secondary refuses to push without --force (default any)"},
    kHelpOption,
};
constexpr Option kHistoryOptions[] = {
    {"limit", "N", "list only the newest N entries"},
    {"values", "", "with show: include the old and new value of each difference; sections may hold secrets"},
    kHelpOption,
};
constexpr Option kRollbackOptions[] = {
    {"dry-run", "", "check and print what the rollback would change; send and write nothing"},
    {"force", "", "roll back even when the configuration changed since the entry"},
    kHelpOption,
};
constexpr Option kHelpOptions[] = {kHelpOption};

// Declared ahead because the table needs their addresses, while `commandHelp` in turn searches the
// table.
int commandVersion(Args, const Context&);
int commandHelp(Args, const Context&);

// The order here is the order of the help list. Rows that leave out `refusesStrayWords` let a
// surplus word pass: `state now` runs as `state`, whereas `serve now` is a usage error.
constexpr Command kCommands[] = {
    {"version", commandVersion, "prints the program's name, product, schema version and version", kHelpOptions},
    {"serve", commandServe, "runs the synchronisation daemon until SIGINT or SIGTERM", kServeOptions, true},
    {"state", commandState, "the local daemon's state over its Unix socket", kHelpOptions},
    {"status", commandStatus, "the local and the peer's state and diagnostics, and whether they drifted apart",
     kStatusOptions},
    {"sync", commandSync, "pushes this node's shared configuration to the peer", kSyncOptions, true},
    {"diff", commandDiff, "the members of the shared configuration that differ between this node and the peer; "
                          "exit 0 equal, 1 different",
     kDiffOptions},
    {"cert-init", commandCertInit, "creates (or rotates) this node's key and certificate", kCertInitOptions, true},
    {"cert-show", commandCertShow, "describes this node's certificate (the fingerprint to carry to the peer)",
     kHelpOptions},
    {"peer-import", commandPeerImport, "enrols the peer's certificate and address", kPeerImportOptions, true},
    {"peer-show", commandPeerShow, "describes the enrolled peer certificate", kHelpOptions},
    {"config-set", commandConfigSet, "edits the settings", kConfigSetOptions, true},
    {"history", commandHistory, "the configurations this node applied, newest first; history show N: one entry "
                                "with its differences",
     kHistoryOptions, true, "[show N]", 2},
    {"rollback", commandRollback, "re-applies the configuration this node held before history entry N, "
                                  "through the local daemon",
     kRollbackOptions, true, "N"},
    {"confirm", commandConfirm, "confirms the change of a confirmed push, on this node or on the peer, before it "
                                "reverts",
     kHelpOptions, true},
    {"help", commandHelp, "this list, or the help of one command", kHelpOptions, true, "[command]"},
};

// Output errors are deliberately ignored: there is nobody left to tell.
void writeTo(std::FILE* stream, std::string_view text) {
  // Written by length, so a zero byte inside the text does not cut it short.
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushed on each call so that stdout and stderr text keeps its order when both go to the same
  // place.
  std::fflush(stream);
}

// Matches the whole word exactly; abbreviations and other letter cases are not found. The pointer
// refers into the constant table, so it stays valid for the whole run, and nullptr means no such
// command.
const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// For `peer-import` this gives, after the program name, `peer-import --file F --address host:port
// [--fingerprint sha256:...]`: required options stand bare and the rest in brackets.
std::string synopsis(const Command& c) {
  std::string line = std::string(ha::kProgramName) + " " + std::string(c.word);
  if (!c.operand.empty()) line += " " + std::string(c.operand);
  for (const auto& o : c.options) {
    if (o.name == kHelpOption.name) continue;
    std::string text = "--" + std::string(o.name);
    if (!o.value.empty()) text += " " + std::string(o.value);
    line += o.required ? " " + text : " [" + text + "]";
  }
  return line;
}

// Unlike the synopsis, this walks the options without skipping `--help`, so that each table entry
// gets its explanation.
std::string commandHelpText(const Command& c) {
  std::string out = "usage: " + synopsis(c) + "\n" + std::string(c.summary) + "\n\n";
  for (const auto& o : c.options) {
    std::string left = "--" + std::string(o.name);
    if (!o.value.empty()) left += " " + std::string(o.value);
    out += "  " + left + "\n      " + std::string(o.help) + "\n";
  }
  return out;
}

std::string overviewText() {
  std::string out = "usage: talvo-ha <command> [options]\n\n";
  for (const auto& c : kCommands) out += "  " + synopsis(c) + "\n      " + std::string(c.summary) + "\n";
  out +=
      "\nEvery command takes --help. TALVO_HA_CONFIG names the configuration file\n"
      "(default /usr/local/etc/talvo/ha.json). Exit statuses: 0 done, 2 usage error,\n"
      "3 the configuration or the command's own operation failed, 4 a trust or peer\n"
      "action was refused or failed.\n";
  return out;
}

int commandVersion(Args, const Context&) {
  printJSON(ha::json::Object{
      {"name", ha::kProgramName},
      {"product", ha::kProduct},
      {"schema_version", ha::kSchemaVersion},
      {"version", ha::kVersion},
  });
  return kOK;
}

// `help sync` describes sync, but `help sync --help` describes `help` itself, because `dispatch`
// answers the option before this handler is reached.
int commandHelp(Args args, const Context&) {
  // The arguments were checked before: at most one word, and no option but --help.
  if (args.empty()) {
    printText(overviewText());
    return kOK;
  }
  const Command* c = findCommand(args.front());
  if (c == nullptr) return printFailure("unknown command " + args.front(), "talvo-ha help lists the commands", kUsage);
  printText(commandHelpText(*c));
  return kOK;
}

// Takes the name without dashes and without any `=value`, as `strayArgument` cuts it out. Each
// command is searched in its own table, so an option of another command is unknown here.
const Option* findOption(const Command& c, std::string_view name) {
  for (const auto& o : c.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Looks at each argument without regard to its place, so even `config-set --listen-address -h`
// prints the help instead of storing `-h` as an address.
bool asksForHelp(Args args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--" + std::string(kHelpOption.name) || a == kShortHelp; });
}

// The first argument that `c` does not take, as the usage error that names
// it. A value option written bare takes the next argument as its value,
// whatever it looks like, as optionValue reads it.
std::optional<std::string> strayArgument(const Command& c, Args args) {
  std::size_t words = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone `-` and an empty argument count as words, not as options.
    if (!arg.starts_with("-") || arg == "-") {
      // The counter moves only for commands with an operand. In `history show 3 extra` the first
      // two words pass with counts 0 and 1; at `extra` the count is 2, no longer below
      // `operandWords`, and the word is refused.
      if (!c.operand.empty() && words++ < c.operandWords) continue;
      if (c.refusesStrayWords) return "unexpected argument " + arg;
      continue;
    }
    // `-h` was answered earlier, so any single-dash argument left is unknown, a negative number
    // such as `-5` included.
    if (!arg.starts_with("--")) return "unknown option " + arg;
    const std::size_t equals = arg.find('=');
    // For `--limit=5` the equals sign is at 7, so 5 characters from position 2 give `limit`.
    // Without one, the rest of the argument is the name.
    const std::string_view name = std::string_view(arg).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const Option* o = findOption(c, name);
    if (o == nullptr) return "unknown option --" + std::string(name);
    if (o->value.empty() && equals != std::string::npos) return "option --" + std::string(name) + " takes no value";
    // Steps over the value so that it is not judged as a word or an option. When the option is the
    // last argument this only ends the loop; `valueMissingAtEnd` is what detects that case.
    if (!o->value.empty() && equals == std::string::npos) ++i;
  }
  return std::nullopt;
}

// The order matters: help must win over a mistake elsewhere on the line, and the handler must not
// start before each argument has been checked, since handlers look up only the options they know
// and would overlook a mistyped one.
int dispatch(const Command& c, Args args, const Context& ctx) {
  // --help does nothing else, wherever it stands: an operator asking must
  // never set anything in motion.
  if (asksForHelp(args)) {
    printText(commandHelpText(c));
    return kOK;
  }
  if (auto stray = strayArgument(c, args))
    return printFailure(*stray, std::string(ha::kProgramName) + " " + std::string(c.word) + " --help lists its options", kUsage);
  // `args` no longer holds the command word, so a handler finds its first operand or option at the
  // front.
  return c.handler(args, ctx);
}

}  // namespace

// The other overload takes the clock as a parameter, so a caller can fix the time that handlers
// see through the context.
int run(Args args) { return run(args, ha::systemClock()); }

int run(Args args, const ha::Clock& clock) {
  if (args.empty()) return usage();
  ha::ignoreSigpipe();
  ha::tls::skipCleanupAtExit();
  // The path is settled once here, and handlers take it from the context. A variable set to
  // nothing counts as unset and gives the default path.
  const Context ctx{envOr(ha::kConfigPathEnv, ha::kDefaultConfigPath), clock};
  const Command* c = findCommand(args.front());
  if (c == nullptr) return usage();
  return dispatch(*c, args.subspan(1), ctx);
}

std::string envOr(std::string_view name, std::string_view fallback) {
  // `getenv` needs a terminated string, which a view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// Answers an empty command line or an unknown command word with plain text on stderr; stdout stays
// empty, with no JSON document.
int usage() {
  writeTo(stderr, "usage: talvo-ha <version|serve|state|status|sync|cert-init|cert-show|peer-import|peer-show|config-set>\n");
  return kUsage;
}

// Returns the value and whether it was found. The flag separates `--peer-address=`, which gives an
// empty text and true, from an absent option, which gives an empty text and false. The first match
// wins: `--limit 5 --limit=9` yields 5.
std::pair<std::string, bool> optionValue(Args args, std::string_view name) {
  const std::string bare = "--" + std::string(name);
  const std::string withEquals = bare + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare option at the very end has no value to take and is reported as not found.
    if (arg == bare && i + 1 < args.size()) return {args[i + 1], true};
    if (arg.starts_with(withEquals)) return {arg.substr(withEquals.size()), true};
  }
  return {"", false};
}

// Lets a handler tell `--limit` without its number from no `--limit` at all, which `optionValue`
// reports alike.
bool valueMissingAtEnd(Args args, std::string_view name) {
  return !args.empty() && args.back() == "--" + std::string(name);
}

// An absent option gives the default result, so the caller can leave the setting untouched. Words
// are compared exactly, and one in neither list still counts as given, with the value false and a
// warning for the caller to print.
BooleanOption booleanOption(Args args, std::string_view name) {
  auto [text, found] = optionValue(args, name);
  if (!found) return {};
  if (std::ranges::find(kTrueWords, text) != std::ranges::end(kTrueWords)) return {true, true, std::nullopt};
  if (std::ranges::find(kFalseWords, text) != std::ranges::end(kFalseWords)) return {false, true, std::nullopt};
  std::string spellings;
  for (auto words : {std::span(kTrueWords), std::span(kFalseWords)})
    for (std::string_view w : words) spellings += (spellings.empty() ? "" : ", ") + std::string(w);
  // The warning uses the `=` spelling even when the value was written as a separate argument.
  return {false, true, "--" + std::string(name) + "=" + text + ": not one of " + spellings + "; read as false"};
}

// Only the exact spelling counts. `--force=1` would not match, but `dispatch` has already refused
// it, since a flag takes no value.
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
    // The function returns nothing, so a failed encoding shows only on stderr and does not alter
    // the exit status the caller returns.
    writeTo(stderr, std::string(ha::kProgramName) + ": cannot encode output\n");
    return;
  }
  text->push_back('\n');
  writeTo(stdout, *text);
}

void printError(const ha::Error& e) {
  std::string line = std::string(ha::kProgramName) + ": ";
  line += e.text();
  line += '\n';
  writeTo(stderr, line);
}

std::string joinedWith(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void printText(std::string_view text) { writeTo(stdout, text); }

// A chosen subset of the settings: a new member of the configuration stays out of printed
// documents until it is named here. `peer_enrolled` is computed from the configuration rather than
// read from a member.
ha::json::Object publicConfig(const ha::Config& cfg) {
  return {
      {"allow_domain_change", cfg.allowDomainChange},
      {"enrolled_at", cfg.enrolledAt},
      {"listen_address", cfg.listenAddress},
      {"listen_port", cfg.listenPort},
      {"peer_address", cfg.peerAddress},
      {"peer_enrolled", ha::peerEnrolled(cfg)},
      {"peer_fingerprint", cfg.peerFingerprint},
  };
}

ha::json::Object failureDocument(std::string_view error) { return {{"error", error}, {"ok", false}}; }

// Returns the status it was given, so that a handler can print and leave in one `return`. This
// form writes only the document; the one with a hint may also write to stderr.
int printFailure(std::string_view error, int status) {
  printJSON(failureDocument(error));
  return status;
}

int printFailure(std::string_view error, const std::optional<std::string>& hint, int status) {
  ha::json::Object doc = failureDocument(error);
  addHint(doc, error, hint);
  printJSON(doc);
  return status;
}

// Without a hint neither the document nor stderr changes. With one, the error goes to stderr
// first, so that the hint line below it has something to refer to.
void addHint(ha::json::Object& doc, std::string_view error, const std::optional<std::string>& hint) {
  if (!hint) return;
  doc.insert_or_assign("hint", *hint);
  writeTo(stderr, std::string(ha::kProgramName) + ": " + std::string(error) + "\n");
  printHint(hint);
}

// The document gets one text, `a; b` for the warnings `a` and `b`, while stderr gets a line for
// each. An empty list adds no `warning` member at all.
void addWarnings(ha::json::Object& doc, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  std::string joined;
  for (const auto& w : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  doc.insert_or_assign("warning", std::move(joined));
  printWarnings(warnings);
}

void printWarnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) writeTo(stderr, std::string(ha::kProgramName) + ": warning: " + w + "\n");
}

void printHint(const std::optional<std::string>& hint) {
  if (hint) writeTo(stderr, std::string(ha::kProgramName) + ": hint: " + *hint + "\n");
}

// The time comes from the context's clock, so an entry agrees with the time the rest of the
// command uses.
void auditChange(const ha::Config& cfg, std::string_view event, std::string_view detail, const Context& ctx) {
  ha::SystemLog systemLog;
  ha::audit(systemLog, cfg.auditFile, event, detail, ctx.clock());
}

// Warnings are appended, so those the caller has already collected stay.
ha::Result<ha::Config> loadOrDefault(const std::string& configPath, std::vector<std::string>& warnings) {
  auto file = ha::loadConfigFile(configPath);
  // Only a file that does not exist yields the defaults. Any other failure goes back to the
  // caller, which might otherwise save defaults over a file that exists but could not be loaded.
  if (!file && file.error().isNotFound()) return ha::defaultConfig();
  if (!file) return std::unexpected(std::move(file.error()));
  for (const auto& m : file->unknown) warnings.push_back(ha::describe(m) + " (left out of the saved file)");
  return std::move(file->config);
}

}  // namespace cli
