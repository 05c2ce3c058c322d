/*
 * Asks the local daemon questions as HTTP over its Unix socket. localExchange makes one request
 * and words a failed exchange as an unreachable daemon; localStatus and localLoaded call it, then
 * judge the status and decode the body.
 */
#include "ha/localclient.h"

#include <chrono>

#include "ha/httpclient.h"
#include "ha/platform.h"

namespace ha {

namespace {

using namespace std::chrono_literals;

constexpr httpclient::Limits kLocalLimits{.connect = 5s, .header = 30s, .overall = 30s};
// Names no machine: the daemon ignores it and the Unix connection never resolves it.
constexpr std::string_view kPlaceholderHost = kProgramName;

}  // namespace

Result<httpclient::Reply> localExchange(const Config& cfg, std::string_view method, std::string target,
                                        std::string body, Deadline deadline) {
  // Braced initialisers are evaluated left to right, so body.empty() is read before the body is
  // moved away. An empty body gets an empty content type.
  httpclient::Request req{method, "http://" + std::string(kPlaceholderHost) + target, std::string(kPlaceholderHost),
                          target, body.empty() ? std::string_view() : std::string_view("application/json"),
                          std::move(body)};
  auto reply = httpclient::unixExchange(cfg.socketPath, std::move(req), kLocalLimits, deadline);
  if (!reply) return fail(Error::wrap(std::string(kProgramName) + " daemon is not reachable: ", reply.error()));
  return reply;
}

Outcome<Response> localStatus(const Config& cfg, Deadline deadline) {
  auto reply = localExchange(cfg, "GET", "/v1/state", {}, deadline);
  if (!reply) return {.error = reply.error()};
  // Decoded before the status is looked at, because a refusal's errors are in the body.
  auto resp = decodeResponse(reply->body);
  if (!resp) return {.error = resp.error()};
  if (reply->status == 200) return {.value = std::move(*resp)};
  // With status 503 and errors "a" and "b" this reads "daemon returned HTTP 503: [a b]". It is
  // built before `resp` is moved into the result.
  Error refused("daemon returned HTTP " + std::to_string(reply->status) + ": " + "[" + httpclient::joined(resp->errors, " ") + "]");
  return {.value = std::move(*resp), .error = std::move(refused)};
}

Result<std::optional<LoadedAnswer>> localLoaded(const Config& cfg, Deadline deadline) {
  auto reply = localExchange(cfg, "GET", std::string(kLoadedPath), {}, deadline);
  if (!reply) return fail(reply.error());
  // A success holding no answer: callers test the Result first, then the optional.
  if (reply->status == 404) return std::optional<LoadedAnswer>();
  if (reply->status != 200) return fail("daemon returned HTTP " + std::to_string(reply->status));
  auto loaded = decodeLoadedAnswer(reply->body);
  if (!loaded) return fail(loaded.error());
  return std::optional<LoadedAnswer>(std::move(*loaded));
}

}  // namespace ha
