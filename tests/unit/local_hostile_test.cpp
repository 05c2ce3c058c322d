// Helpers that misbehave beyond what the bridge's own tests cover: very large
// outputs, and helpers that hang after closing their output or never read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

#include "ha/local.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bridge runs `<interpreter> -f <script> <action>`; with sh as the
// interpreter, -f only turns off globbing, so shell scripts stand in for PHP.
constexpr std::string_view kShell = "/bin/sh";

struct Run {
  ha::Result<std::string> result;
  Clock::duration took;
};

Run runHelper(const std::string& script, Clock::duration deadline, const ha::json::Value& input = ha::json::Object{}) {
  ha::Config cfg = ha::defaultConfig();
  cfg.phpHelper = script;
  boost::asio::io_context io;
  auto start = Clock::now();
  auto fut = boost::asio::co_spawn(io, ha::callHelper(cfg, "state", input, ha::deadlineAfter(deadline), kShell),
                                   boost::asio::use_future);
  io.run();
  return {fut.get(), Clock::now() - start};
}

std::string script(const testsupport::TempDir& dir, const std::string& body) {
  std::string path = dir / "helper.sh";
  testsupport::writeFile(path, body, 0755);
  return path;
}

TEST(LocalHardening, HugeOutputsAreCollectedWhole) {
  testsupport::TempDir dir;
  // 48 MiB on standard output, then a success: nothing may be cut or stall.
  auto out = runHelper(script(dir, "head -c 50331648 /dev/zero | tr '\\0' x\n"), 60s);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(out.result->size(), 50331648u);
  EXPECT_EQ(out.result->find_first_not_of('x'), std::string::npos);

  // A failure with 8 MiB on standard error still yields the whole message.
  auto err = runHelper(script(dir, "head -c 8388608 /dev/zero | tr '\\0' e >&2; exit 3\n"), 60s);
  ASSERT_FALSE(err.result.has_value());
  EXPECT_EQ(err.result.error().text().size(), std::string("configuration helper failed: ").size() + 8388608u);
}

TEST(LocalHardening, DeadlineEndsHelpersThatHang) {
  struct Case {
    const char* name;
    const char* body;
    const char* err;  // the cause the error keeps
  };
  const Case cases[] = {
      {"never exits", "echo 'still working' >&2\nwhile :; do sleep 1; done\n", "still working"},
      {"closes its output and never exits", "echo half; exec 1>&- 2>&-; while :; do sleep 1; done\n", "half"},
      {"never reads its input", "sleep 600\n", ""},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runHelper(script(dir, c.body), 1s);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), std::string("configuration helper failed: ") + c.err);
    EXPECT_LT(run.took, 10s);
  }
}

TEST(LocalHardening, HelperClosingItsOutputEarlyKeepsWhatItWrote) {
  testsupport::TempDir dir;
  auto run = runHelper(script(dir, "printf '{\"status\":\"applied\"}'\nexec 1>&-\nsleep 1\nexit 0\n"), 30s);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(*run.result, "{\"status\":\"applied\"}");
}

}  // namespace
