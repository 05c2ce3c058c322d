/*
 * Converts hosts, ports and IP addresses between text and the forms used for comparing and
 * dialling. IP literals go through raw network-order bytes: ipBytes produces them and formatIP
 * prints them, so different spellings of one address end up the same. peerTarget builds on
 * splitHostPort and supplies a default port when none is given. Nothing here keeps state between
 * calls, and text that does not parse comes back as an error or nullopt.
 */
#include "ha/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "ha/hex.h"

namespace ha {

namespace {

constexpr std::size_t kIPv4Bytes = 4;
constexpr std::size_t kIPv6Bytes = 16;
constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;
// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address is the 4 bytes after them.
constexpr std::array<unsigned char, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(std::string_view b) {
  return b.size() == kIPv6Bytes && std::memcmp(b.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

// RFC 5952 text, written here so that both platforms print the same thing
// (C libraries differ on the IPv4-compatible range).
std::string formatIPv6(std::string_view b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    // Bytes are in network order, high byte first: 0x20 and 0x01 give group 0x2001. The casts keep
    // bytes above 0x7f from being sign-extended.
    groups[i] = (static_cast<unsigned char>(b[2 * i]) << 8) | static_cast<unsigned char>(b[2 * i + 1]);
  }
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a single zero group is
    // not shortened. For 2001:db8::1 the run starts at group 2 and has length 5.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment skips the last group of the run. If no run qualified, bestStart
      // is -1 and this branch is not reached.
      i += bestLen - 1;
      continue;
    }
    // No separator goes at the start or right after "::", which already ends in a colon.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hostport) {
  auto bad = [&](std::string_view why) { return fail("address " + std::string(hostport) + ": " + std::string(why)); };
  // The last colon is the candidate separator. Empty input has none and returns below, which is
  // what makes the front() call valid.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hostport.size()) return bad("missing port in address");
    // The closing bracket must sit directly before the last colon: "[::1]:80:90" has too many
    // colons, "[::1]x:80" lacks a port.
    if (end + 1 != i) return bad(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    // The bracket searches below start past the pair already matched. For "[::1]:443", j is 1 and
    // k is 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  // The port is returned as text and unchecked; it may be empty, as in "host:".
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon in the host marks an IPv6 literal, so the host must be passed without brackets or they
  // are doubled.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::optional<std::string> ipBytes(std::string_view text) {
  // inet_pton would stop at an embedded NUL and accept what precedes it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  unsigned char buf[kIPv6Bytes];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), kIPv4Bytes);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::string b(reinterpret_cast<char*>(buf), kIPv6Bytes);
    if (isV4Mapped(b)) return b.substr(kV4InV6Prefix.size());
    return b;
  }
  return std::nullopt;
}

bool isIPLiteral(std::string_view text) { return ipBytes(text).has_value(); }

std::string formatIP(std::string_view b) {
  if (b.size() == kIPv4Bytes || isV4Mapped(b)) {
    // Counting from the end finds the IPv4 part in both forms: offset 0 of 4 bytes, offset 12 of
    // 16.
    const auto* v4 = reinterpret_cast<const unsigned char*>(b.data() + b.size() - kIPv4Bytes);
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  if (b.size() == kIPv6Bytes) return formatIPv6(b);
  // Any other length is printed as hex after a "?", so odd input stays visible instead of failing.
  return "?" + hexLower(b);
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
  // Five digits reach 99999 at most, so value cannot overflow. Signs are refused and "0" is
  // accepted, unlike in parsePort.
  if (text.empty() || text.size() > kMaxPortDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxPort) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

PeerTarget peerTarget(std::string_view peerAddress) {
  // A bare "2001:db8::1" fails the split for too many colons and takes the fallback below, whole
  // and with the default port.
  if (auto hp = splitHostPort(peerAddress)) {
    return PeerTarget{hp->host, hp->host, hp->port.empty() ? std::string(kHttpsPort) : std::move(hp->port)};
  }
  // The brackets of a bare "[v6]" go for the dial only: the name verified is
  // the text as written, as it always was.
  std::string host(peerAddress);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return PeerTarget{std::string(peerAddress), std::move(host), std::string(kHttpsPort)};
}

}  // namespace ha
