/*
 * Runs tables of address texts through the functions of ha/address.h and compares each result with
 * the text, bytes or number written beside it. Refused inputs sit in the same tables as accepted
 * ones, marked by a null pointer or -1, so one loop per test checks both. Where one function
 * undoes another, the result is fed back: joined addresses are split again and formatted IPs are
 * parsed again.
 */
#include "ha/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(SplitHostPort, TheOneGrammar) {
  struct Case {
    std::string in;
    const char* host;   // nullptr: refused
    const char* port;
    // Null marks an accepted row and picks the branch in the loop. Such a row needs a host and a
    // port that are not null, since both are compared as text; use "" for an empty part.
    const char* error;
  };
  const Case cases[] = {
      {"10.0.0.2:7443", "10.0.0.2", "7443", nullptr},
      {"[fd00::2]:7443", "fd00::2", "7443", nullptr},
      {"[10.0.0.2]:7443", "10.0.0.2", "7443", nullptr},
      {"node-b.example:8443", "node-b.example", "8443", nullptr},
      {"[fe80::1%em0]:7443", "fe80::1%em0", "7443", nullptr},  // the zone stays part of the host
      {"node-b:", "node-b", "", nullptr},
      {":7443", "", "7443", nullptr},
      {"[]:7443", "", "7443", nullptr},
      {"node-b:abc", "node-b", "abc", nullptr},  // ports are judged by portNumber, not here
      {"", nullptr, nullptr, "address : missing port in address"},
      {"node-b", nullptr, nullptr, "address node-b: missing port in address"},
      {"fd00::2", nullptr, nullptr, "address fd00::2: too many colons in address"},
      {"fe80::1%em0", nullptr, nullptr, "address fe80::1%em0: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[fd00::2]", nullptr, nullptr, "address [fd00::2]: missing port in address"},
      {"[fd00::2", nullptr, nullptr, "address [fd00::2: missing ']' in address"},
      {"[fd00::2]x:1", nullptr, nullptr, "address [fd00::2]x:1: missing port in address"},
      {"[fd00::2]:1:2", nullptr, nullptr, "address [fd00::2]:1:2: too many colons in address"},
      {"[[a]]:1", nullptr, nullptr, "address [[a]]:1: missing port in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"ab]:1", nullptr, nullptr, "address ab]:1: unexpected ']' in address"},
      {"[a]:1]", nullptr, nullptr, "address [a]:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ha::splitHostPort(c.in);
    if (c.error) {
      // ASSERT rather than EXPECT, because error() is read next and only exists on a refusal. The
      // first wrong row therefore ends the whole test.
      ASSERT_FALSE(r.has_value()) << r->host;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(JoinHostPort, BracketsExactlyTheHostsWithAColon) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "7443", "127.0.0.1:7443"},
      {"::1", "7443", "[::1]:7443"},
      {"fe80::1%em0", "1", "[fe80::1%em0]:1"},
      {"node.example", "-1", "node.example:-1"},
      {"", "7443", ":7443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ha::joinHostPort(c.host, c.port), c.want);
    // Only the rows with port 7443 are split again: "::1" joins to "[::1]:7443" and must come back
    // as "::1", without its brackets. The other two rows check joining alone, and "-1" shows that
    // the port text is passed through unjudged.
    if (std::string(c.port) == "7443") {
      auto back = ha::splitHostPort(c.want);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->host, c.host) << "a joined address splits back into its parts";
    }
  }
}

TEST(IPLiteral, BytesAndText) {
  struct Case {
    std::string in;
    const char* text;  // nullptr: not an IP literal
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"fd00::2", "fd00::2"},
      {"fd00:0:0:0:0:0:0:2", "fd00::2"},
      {"FD00::2", "fd00::2"},
      {"::ffff:10.0.0.2", "10.0.0.2"},  // IPv4-mapped: the IPv4 address
      {"::10.0.0.2", "::a00:2"},        // IPv4-compatible is plain IPv6
      {"::", "::"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"fe80::1%em0", nullptr},
      {"[fd00::2]", nullptr},
      {"10.0.0.2:7443", nullptr},
      {"10.0.0", nullptr},
      {" 10.0.0.2", nullptr},
      {"10.0.0.2\0.example"s, nullptr},
      {"node-b.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto bytes = ha::ipBytes(c.in);
    // Both functions must give the same verdict on every row, so a caller may test with one and
    // convert with the other.
    EXPECT_EQ(ha::isIPLiteral(c.in), c.text != nullptr);
    ASSERT_EQ(bytes.has_value(), c.text != nullptr);
    if (!bytes) continue;
    EXPECT_EQ(ha::formatIP(*bytes), c.text);
    EXPECT_EQ(ha::ipBytes(ha::formatIP(*bytes)), bytes) << "the text reads back as the same address";
  }
  // Three bytes are no IP address, so they come out as "?" and their hex digits. The s suffix
  // keeps the two NUL bytes in the argument.
  EXPECT_EQ(ha::formatIP("\x0a\x00\x00"s), "?0a0000");
}

// Length counts as well as value: "00443" has five digits and gives 443, while "004430" is refused
// for its sixth digit although 4430 is in range.
TEST(PortNumber, DigitsUpTo65535) {
  struct Case {
    const char* in;
    int want;  // -1: refused
  } cases[] = {
      {"7443", 7443}, {"0", 0},     {"65535", 65535}, {"00443", 443}, {"65536", -1}, {"99999", -1},
      {"004430", -1}, {"", -1},     {"+443", -1},     {"-1", -1},     {"44 3", -1},  {"0x1f", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ha::portNumber(c.in);
    ASSERT_EQ(got.has_value(), c.want >= 0);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A missing or empty port becomes 443. Text that does not split is kept whole as the name, as with
// "a:b:c"; "[fd00::2]" keeps its brackets in serverName but loses them in host. There is no
// refusal: even "abc" is handed on as a port.
TEST(PeerTarget, NameToVerifyAndPlaceToDial) {
  struct Case {
    const char* in;
    const char* serverName;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7443", "127.0.0.1", "127.0.0.1", "7443"},
      {"[::1]:7443", "::1", "::1", "7443"},
      {"node-b.example:8443", "node-b.example", "node-b.example", "8443"},
      {"node-b.example:", "node-b.example", "node-b.example", "443"},
      {"node-b.example", "node-b.example", "node-b.example", "443"},
      {"10.0.0.2", "10.0.0.2", "10.0.0.2", "443"},
      {"fd00::2", "fd00::2", "fd00::2", "443"},
      {"::ffff:10.0.0.2", "::ffff:10.0.0.2", "::ffff:10.0.0.2", "443"},
      {"[fd00::2]", "[fd00::2]", "fd00::2", "443"},
      {":7443", "", "", "7443"},
      {"", "", "", "443"},
      {"a:b:c", "a:b:c", "a:b:c", "443"},
      {"node-b:abc", "node-b", "node-b", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const ha::PeerTarget t = ha::peerTarget(c.in);
    EXPECT_EQ(t.serverName, c.serverName);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
}

}  // namespace
