// The daemon's two listeners and what serving them needs, opened while the
// process still has the rights to read the key and bind the port; served by
// whichever process handles requests (the daemon itself, or its worker).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/error.h"
#include "ha/privileged.h"
#include "ha/stop.h"

namespace ha {

struct Listeners {
  boost::asio::io_context ioc{1};
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::optional<boost::asio::ip::tcp::acceptor> tcp;
  std::optional<boost::asio::local::stream_protocol::acceptor> local;
  std::string nodeID;
  std::string peerFingerprint;
  std::string addr;
  std::string socketPath;
};

// The TLS context (key read here), the node identity and both bound sockets.
Result<std::unique_ptr<Listeners>> openListeners(const Config& cfg);

// Serves until `stop` (true once every request has finished or been cut at the
// grace) or until a listener fails.
Result<bool> serveListeners(Listeners& l, PrivilegedOps& ops, const Clock& clock, StopToken stop);

}  // namespace ha
