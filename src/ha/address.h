// Host, port and address text: the one grammar for "host:port", IP literals
// and joining, so that enrolment, the peer client and the servers read an
// address the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha {

// "host:port" or "[host]:port" split at the last colon; the brackets are removed.
// Errors: "address %s: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view hostport);

// "[host]:port" when the host holds a colon (an IPv6 literal), else "host:port".
std::string joinHostPort(std::string_view host, std::string_view port);

// An IP literal (IPv4 dotted quad, or IPv6 without a zone) as its 4 or 16
// bytes; an IPv4-mapped IPv6 address comes back as its 4-byte IPv4 form, so
// that both spellings of one address compare equal.
std::optional<std::string> ipBytes(std::string_view text);
bool isIPLiteral(std::string_view text);
// 4 or 16 address bytes as text: dotted quad, or RFC 5952 for IPv6 (IPv4-mapped
// shown as IPv4).
std::string formatIP(std::string_view bytes);

// A port as an address writes it: one to five decimal digits, at most 65535.
std::optional<std::uint16_t> portNumber(std::string_view text);

// Where a peer address leads, for enrolment (which checks that the certificate
// covers `serverName`) and for the client (which sends and verifies it, and
// dials `host` at `port`). An address that does not split into host and port
// names the server as a whole and is reached on HTTPS's own port.
inline constexpr std::string_view kHttpsPort = "443";
struct PeerTarget {
  std::string serverName;
  std::string host;
  std::string port;
};
PeerTarget peerTarget(std::string_view peerAddress);

}  // namespace ha
