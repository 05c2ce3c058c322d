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

Outcome<Response> localStatus(const Config& cfg, Deadline deadline) {
  httpclient::Request req{"GET", "http://" + std::string(kPlaceholderHost) + "/v1/state", std::string(kPlaceholderHost),
                          "/v1/state", {}, {}};
  auto reply = httpclient::unixExchange(cfg.socketPath, std::move(req), kLocalLimits, deadline);
  if (!reply) return {.error = Error::wrap(std::string(kProgramName) + " daemon is not reachable: ", reply.error())};
  auto resp = decodeResponse(reply->body);
  if (!resp) return {.error = resp.error()};
  if (reply->status == 200) return {.value = std::move(*resp)};
  Error refused("daemon returned HTTP " + std::to_string(reply->status) + ": " + "[" + httpclient::joined(resp->errors, " ") + "]");
  return {.value = std::move(*resp), .error = std::move(refused)};
}

}  // namespace ha
