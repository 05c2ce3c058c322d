/*
 * Pins down the command-line helpers by their visible results: which value an option yields, when
 * a flag counts as given, how an environment variable falls back, and what is printed to which
 * stream. The lookup tests pass a literal argument list straight to the helper, while the printing
 * tests capture the process's own streams around the call. The summary tests begin with the
 * default configuration and check the members shown to the user. The environment test changes
 * process-wide state, so it clears its variable before and after use.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The returned pair tells an empty value from a missing one: `--file=` gives an empty text with
// found true, while a trailing `--file` gives found false. The leftmost usable match wins
// whichever form it has, so `--file one --file=two` yields `one`. The scan knows nothing of other
// options, which is why `--file=x` counts even straight after `--address`.
TEST(CliOptionValue, Table) {
  struct Case {
    const char* name;
    Args args;
    std::string value;
    bool found;
  } cases[] = {
      {"absent", {"x", "--address", "a"}, "", false},
      {"bare form", {"--file", "/tmp/p.crt"}, "/tmp/p.crt", true},
      {"equals form", {"--file=/tmp/p.crt"}, "/tmp/p.crt", true},
      {"bare form last counts as absent", {"--address", "a", "--file"}, "", false},
      {"equals with nothing after it", {"--file="}, "", true},
      {"equals inside the value", {"--file=a=b=c"}, "a=b=c", true},
      {"first bare wins", {"--file", "one", "--file", "two"}, "one", true},
      {"first equals wins", {"--file=one", "--file", "two"}, "one", true},
      {"bare before equals", {"--file", "one", "--file=two"}, "one", true},
      {"single dash is not an option", {"-file", "x", "-file=y"}, "", false},
      {"longer name does not match", {"--filename", "x", "--files=y"}, "", false},
      {"next argument taken even when it is an option", {"--file", "--address", "a"}, "--address", true},
      {"value consumed by another option still examined", {"--address", "--file=x"}, "x", true},
  };
  for (const auto& c : cases) {
    auto [value, found] = cli::optionValue(c.args, "file");
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

// The whole argument is compared, so a flag cannot be given a value: `--force=true` leaves it
// unset.
TEST(CliHasFlag, ExactEqualityOnly) {
  EXPECT_TRUE(cli::hasFlag(Args{"--dir", "d", "--force"}, "force"));
  EXPECT_FALSE(cli::hasFlag(Args{"--force=true"}, "force"));
  EXPECT_FALSE(cli::hasFlag(Args{"-force", "--forced", "force"}, "force"));
  EXPECT_FALSE(cli::hasFlag(Args{}, "force"));
  // The name is given without its dashes; they are never added twice or skipped.
  EXPECT_FALSE(cli::hasFlag(Args{"--force"}, "--force"));
}

TEST(CliEnvOr, UnsetEmptyAndSet) {
  const char* name = "TALVO_HA_TEST_ENV_OR";
  ::unsetenv(name);
  EXPECT_EQ(cli::envOr(name, "fallback"), "fallback");
  ::setenv(name, "", 1);
  // An empty variable counts as unset, so exporting it with no text cannot blank out a fallback.
  EXPECT_EQ(cli::envOr(name, "fallback"), "fallback");
  ::setenv(name, "/etc/x.json", 1);
  EXPECT_EQ(cli::envOr(name, "fallback"), "/etc/x.json");
  ::unsetenv(name);
}

TEST(CliPublicConfig, SevenMembersInNameOrder) {
  ha::Config c = ha::defaultConfig();
  auto summary = ha::json::encode(cli::publicConfig(c), {.indent = 2});
  ASSERT_TRUE(summary);
  // Comparing the whole text fixes the set of members as well as their order, so a newly published
  // setting fails here until it is added on purpose.
  EXPECT_EQ(*summary,
            "{\n"
            "  \"allow_domain_change\": false,\n"
            "  \"enrolled_at\": \"\",\n"
            "  \"listen_address\": \"\",\n"
            "  \"listen_port\": 7443,\n"
            "  \"peer_address\": \"\",\n"
            "  \"peer_enrolled\": false,\n"
            "  \"peer_fingerprint\": \"\"\n"
            "}");
}

// The enrolled flag is derived from two settings, and both must be non-empty. The enrolment time
// plays no part: it is set in all three rows, yet two expect false. No certificate file is created
// here, so the first row rests on the configured path.
TEST(CliPublicConfig, PeerEnrolledNeedsAddressAndCertificatePath) {
  struct Case {
    const char* address;
    const char* certFile;
    bool enrolled;
  } cases[] = {
      {"10.0.0.2:7443", "/var/db/talvo/ha/peer.crt", true},
      {"10.0.0.2:7443", "", false},
      {"", "/var/db/talvo/ha/peer.crt", false},
  };
  for (const auto& c : cases) {
    ha::Config cfg = ha::defaultConfig();
    cfg.peerAddress = c.address;
    cfg.peerCertFile = c.certFile;
    cfg.enrolledAt = "2025-03-01T14:05:09Z";
    auto s = cli::publicConfig(cfg);
    EXPECT_EQ(s.size(), 7u);
    ASSERT_TRUE(s.contains("peer_enrolled"));
    EXPECT_EQ(s.at("peer_enrolled").asBool(), c.enrolled) << c.address << " / " << c.certFile;
    EXPECT_EQ(s.at("peer_address").asString(), c.address);
    EXPECT_EQ(s.at("enrolled_at").asString(), "2025-03-01T14:05:09Z");
    // The certificate path helps decide the flag but is not itself published.
    EXPECT_FALSE(s.contains("peer_cert_file"));
  }
}

TEST(CliPrintJSON, SortsMapsKeepsRecordsAndEndsWithNewline) {
  // The names are deliberately out of order: a record keeps `z` before `a`, whereas the object
  // around it is sorted when written.
  ha::json::Record record{{"z", 1}, {"a", "x<y"}};
  ha::json::Object doc{{"ok", true}, {"error", "e&"}, {"empty", ha::json::Object{}}, {"rec", record}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cli::printJSON(doc);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "{\n"
            "  \"empty\": {},\n"
            "  \"error\": \"e\\u0026\",\n"
            "  \"ok\": true,\n"
            "  \"rec\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": \"x\\u003cy\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(err, "");
}

TEST(CliPrintJSON, EncodingFailureGoesToStandardError) {
  // JSON has no form for NaN, so encoding fails and the whole document is dropped, leaving
  // standard output empty for a program that parses it.
  ha::json::Object doc{{"ok", true}, {"bad", std::nan("")}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cli::printJSON(doc);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "talvo-ha: cannot encode output\n");
}

TEST(CliFail, PrefixesTheErrorText) {
  testing::internal::CaptureStderr();
  cli::printError(ha::Error("listen tcp 127.0.0.1:7443: address already in use"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "talvo-ha: listen tcp 127.0.0.1:7443: address already in use\n");
}

}  // namespace
