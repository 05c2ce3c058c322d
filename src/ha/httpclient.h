// Client-side HTTP/1.1 exchanges for the peer and local clients: one request
// per connection, bounded waits, bounded reply bodies. Blocking calls that run
// their own event loop, so callers need no Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/tls.h"

namespace ha::httpclient {

// Runs `task` to completion on an event loop of its own: how a blocking
// command call drives code written for the daemon's loop. `broken` is the
// error when the task ends without a result.
template <class T>
Result<T> runBlocking(boost::asio::awaitable<Result<T>> task, std::string_view broken) {
  boost::asio::io_context ioc(1);
  std::optional<Result<T>> out;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, Result<T> r) {
    if (!e) out.emplace(std::move(r));
  });
  ioc.run();
  if (!out) return fail(std::string(broken));
  return std::move(*out);
}

// Reply bodies beyond this are not read; what was read is used.
inline constexpr std::size_t kMaxReplyBytes = 262144;

struct Limits {
  std::chrono::steady_clock::duration connect;
  std::chrono::steady_clock::duration header;   // after the request is written
  std::chrono::steady_clock::duration overall;  // connect to the last body byte
};

struct Request {
  std::string_view method;
  std::string url;           // for error texts only, e.g. "https://host:port/v1/state"
  std::string host;          // Host header
  std::string target;        // path
  std::string_view contentType;  // empty: no Content-Type header
  std::string body;
};

struct Reply {
  unsigned status = 0;
  std::string body;  // at most kMaxReplyBytes
};

// Fact on the error of an exchange whose request went out whole but whose
// answer never came (a time-out, the connection closed or reset): the far
// side may have acted on the request.
struct AnswerLost {};

// A reply's error entries in one line: empty when there are none.
std::string joined(const std::optional<std::vector<std::string>>& items, std::string_view separator);

// HTTPS to host:port with `ctx` (consumed). The handshake sends SNI and checks
// the certificate's names for `serverName`; a refusal by the pin or by the
// standard verification is reported in words.
Result<Reply> tlsExchange(tls::Context ctx, std::string serverName, const std::string& host, const std::string& port,
                          Request req, const Limits& limits, Deadline deadline);

// Plain HTTP over the Unix socket at `socketPath`; the Host header is never resolved.
Result<Reply> unixExchange(const std::string& socketPath, Request req, const Limits& limits, Deadline deadline);

}  // namespace ha::httpclient
