#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::runTalvo;
using testsupport::TempDir;

const char kUsageLine[] =
    "usage: talvo-ha <version|serve|state|status|sync|cert-init|cert-show|peer-import|peer-show|config-set>\n";

const char kVersionDocument[] =
    "{\n"
    "  \"name\": \"talvo-ha\",\n"
    "  \"product\": \"talvo-ha\",\n"
    "  \"schema_version\": 1,\n"
    "  \"version\": \"1.0.0\"\n"
    "}\n";

TEST(CliBinary, NoArgumentsPrintsUsage) {
  TempDir dir;
  testsupport::writeFile(dir / "ha.json", "not json");
  auto r = runTalvo({}, dir / "ha.json");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsageLine);
}

TEST(CliBinary, UnknownWordsPrintUsage) {
  TempDir dir;
  const char* words[] = {"Version", "VERSION", "versions", "help", "--help", "-h", "", "cert_init", "peer"};
  for (const char* word : words) {
    auto r = runTalvo({word, "--file", "x"}, dir / "ha.json");
    EXPECT_EQ(r.status, 2) << "word \"" << word << "\"";
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kUsageLine) << word;
  }
  EXPECT_FALSE(testsupport::exists(dir / "ha.json"));
}

TEST(CliBinary, VersionIgnoresArgumentsAndConfiguration) {
  TempDir dir;
  testsupport::writeFile(dir / "broken.json", "{\"listen_port\":\"x\"");
  struct Case {
    std::vector<std::string> args;
    std::string configPath;
  } cases[] = {
      {{"version"}, ""},
      {{"version", "--force", "extra", "--file=x"}, dir / "broken.json"},
      {{"version"}, dir / "missing/ha.json"},
      {{"version"}, dir.path()},
  };
  for (const auto& c : cases) {
    auto r = runTalvo(c.args, c.configPath);
    EXPECT_EQ(r.status, 0) << c.configPath;
    EXPECT_EQ(r.out, kVersionDocument);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(testsupport::readFile(dir / "broken.json"), "{\"listen_port\":\"x\"");
  EXPECT_FALSE(testsupport::exists(dir / "missing"));
}

// Errors writing standard output are ignored: a reader that went away must
// not turn a finished command into a death by SIGPIPE.
TEST(CliBinary, ClosedOutputDoesNotChangeTheStatus) {
  auto r = testsupport::runProcess(
      {"/bin/sh", "-c", "{ sleep 0.3; \"$0\" version; echo \"status=$?\" >&2; } | true", testsupport::kTalvoBin});
  EXPECT_EQ(r.err, "status=0\n");
}

}  // namespace
