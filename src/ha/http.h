// Beast plumbing shared by the daemon's two listeners: listening sockets, the
// per-connection request loop with its time limits, and graceful shutdown.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha::http {

using Clock = std::chrono::steady_clock;

// Per-connection time limits. The header and whole-request limits count from
// the first byte of a request, the write limit from the end of its header.
struct Limits {
  Clock::duration header = std::chrono::seconds(5);
  Clock::duration request = std::chrono::seconds(15);
  Clock::duration write = std::chrono::seconds(90);
  Clock::duration idle = std::chrono::seconds(60);
};

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// What a handler may ask of the connection its request came on.
class Exchange {
 public:
  virtual boost::asio::awaitable<Result<std::string>> readBody(std::size_t limit) = 0;
  virtual void cancelIfClientLeaves() = 0;
  virtual void holdPastGrace() = 0;

 protected:
  ~Exchange() = default;
};

// A request as a handler sees it: the header is read, the body is not.
struct Incoming {
  std::string_view method;
  std::string_view target;
  Exchange& exchange;

  // Reads the whole body, at most `limit` bytes; the error's text is what the
  // client is told (kBodyTooLarge for the limit). Call at most once.
  boost::asio::awaitable<Result<std::string>> readBody(std::size_t limit) const { return exchange.readBody(limit); }
  // From now (or once the body is read) until the answer, the handler is
  // cancelled when the client goes away (end of stream, reset), and with it
  // any helper it runs. Only handlers that wait on something slow need it;
  // the others answer before a departure could be noticed.
  void cancelIfClientLeaves() const { exchange.cancelIfClientLeaves(); }
  // Exempts this request from the cut at the end of the shutdown grace, for a
  // handler whose work runs to its end anyway (and is bounded on its own):
  // its answer still reaches a client that waits for it.
  void holdPastGrace() const { exchange.holdPastGrace(); }
};

struct Outgoing {
  unsigned status = 200;
  std::string_view contentType;  // always one of the program's constants
  std::string body;
  bool noStore = false;
  // Sent instead of `body` when set: an answer built once and served again
  // and again (the health document). It outlives the server.
  std::string_view fixedBody;

  std::string_view bodyText() const { return fixedBody.empty() ? std::string_view(body) : fixedBody; }
};

Outgoing plainText(unsigned status, std::string body);

using Handler = std::function<boost::asio::awaitable<Outgoing>(Incoming&)>;

class Server {
 public:
  virtual ~Server() = default;
  // Starts accepting; `onError` runs once if accepting fails for good.
  virtual void start(std::function<void(Error)> onError) = 0;
  // Stops accepting and closes idle connections; requests in progress may run
  // until `deadline`, then they are cancelled (their helper runs included),
  // except those held past the grace.
  // `done` runs once no connection is left.
  virtual void shutdown(Clock::time_point deadline, std::function<void()> done) = 0;
};

// The context a new connection is set up with, asked for once per accepted
// connection: replacing what it returns (a reload) changes what later
// handshakes use, while each connection keeps the context it began with.
using TlsContextSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// A handshake that failed: the client's address, why, and the fingerprint of
// the certificate it presented ("" when none).
struct TlsRefusal {
  std::string client;
  Error why;
  std::string fingerprint;
};
using TlsRefusalHook = std::function<void(TlsRefusal)>;

// `onRefused` runs for every handshake that failed once the client had begun
// to speak TLS (after the line on standard error, which every failure gets).
std::shared_ptr<Server> tlsServer(boost::asio::ip::tcp::acceptor acceptor, TlsContextSource contexts, Handler handler,
                                  TlsRefusalHook onRefused = {}, Limits limits = {});
std::shared_ptr<Server> unixServer(boost::asio::local::stream_protocol::acceptor acceptor, Handler handler,
                                   Limits limits = {});

// Listening sockets, close-on-exec so that helper processes never inherit them.
// Errors read "listen tcp <addr>: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> listenTcp(boost::asio::io_context& ioc, const std::string& host,
                                                 std::int64_t port, std::string_view addrText);
// The file-creation mask while the socket file is bound: it never exists
// with a mode wider than 0600, not even before the daemon sets its mode.
inline constexpr mode_t kSocketUmask = 0177;
// The socket file never exists with a mode wider than 0600: the file-creation
// mask is narrowed to kSocketUmask around bind.
Result<boost::asio::local::stream_protocol::acceptor> listenUnix(boost::asio::io_context& ioc,
                                                                 const std::string& path);

}  // namespace ha::http
