// Bridge to the appliance's configuration helper: one child process per action,
// run inside the caller's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/json.h"
#include "ha/platform.h"
#include "ha/types.h"

namespace ha {

inline constexpr auto kHelperDeadline = std::chrono::seconds(90);

// Runs `<interpreter> -f <php_helper> <action>` with `input` (compact JSON) on
// standard input; returns standard output, or "configuration helper failed: %s".
// The child is killed with SIGKILL at the deadline (90 s, bounded by the
// caller's) or when the awaiting operation is cancelled.
// `interpreter` is a seam for tests; the system always uses kPhpInterpreter.
// All three functions read their arguments before they return: the awaitable
// owns what it needs and may be spawned and awaited later.
// The caller's process must ignore SIGPIPE (ignoreSigpipe; the front end does): a
// helper that exits without reading its input turns the write into EPIPE,
// which is no failure, instead of a signal that ends the process.
boost::asio::awaitable<Result<std::string>> callHelper(const Config& cfg, std::string_view action,
                                                       const json::Value& input, Deadline deadline,
                                                       std::string_view interpreter = kPhpInterpreter);

struct LocalStateResult {
  SharedConfig config;
  std::optional<json::Object> state;
  std::string digest;
};
// Action "state": "malformed local state: %w" on undecodable output.
boost::asio::awaitable<Result<LocalStateResult>> localState(const Config& cfg, Deadline deadline,
                                                            std::string_view interpreter = kPhpInterpreter);

struct ApplyResult {
  std::string status;
  std::optional<json::Object> state;
  std::optional<std::vector<std::string>> pending;
  std::optional<std::vector<std::string>> errors;
};
// Action "apply" with {"base_digest":…,"config":…}: "malformed apply result: %w".
boost::asio::awaitable<Result<ApplyResult>> applyLocal(const Config& cfg, const SharedConfig& config,
                                                       std::string_view baseDigest, Deadline deadline,
                                                       std::string_view interpreter = kPhpInterpreter);

// The pieces of the two calls above, for a process that has the helper run
// by another (the daemon's worker asks its monitor): the input as the helper
// reads it, and the decoding of what it printed, with the errors above.
Result<std::string> applyInput(const SharedConfig& config, std::string_view baseDigest);
Result<LocalStateResult> decodeLocalState(std::string_view output);
Result<ApplyResult> decodeApplyResult(std::string_view output);
// callHelper with input that is already encoded.
boost::asio::awaitable<Result<std::string>> callHelperText(const Config& cfg, std::string_view action,
                                                           std::string input, Deadline deadline,
                                                           std::string_view interpreter = kPhpInterpreter);

}  // namespace ha
