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
#include "ha/tls.h"

namespace ha {

// What the serving process answers with now; a reload replaces it, on the
// serving loop, while the listeners stay.
struct Loaded {
  std::shared_ptr<boost::asio::ssl::context> tls;
  tls::LoadedFingerprints fingerprints;
  std::string syncRole;
};

struct Listeners {
  boost::asio::io_context ioc{1};
  Loaded loaded;
  std::optional<boost::asio::ip::tcp::acceptor> tcp;
  std::optional<boost::asio::local::stream_protocol::acceptor> local;
  std::string nodeID;
  std::string addr;
  std::string socketPath;
  std::string runAs;
  std::string nonceFile;
};

// `material` built into what the listener serves with.
Result<Loaded> loadedFrom(const tls::ServerMaterial& material, std::string syncRole);

// The TLS context (key read here), the node identity and both bound sockets.
Result<std::unique_ptr<Listeners>> openListeners(const Config& cfg);

// Serves until `stop` (true once every request has finished or been cut at the
// grace) or until a listener fails.
Result<bool> serveListeners(Listeners& l, PrivilegedOps& ops, const Clock& clock, StopToken stop);

}  // namespace ha
