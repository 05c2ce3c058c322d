// Clients that leave while their request's helper runs, in both daemon modes:
// an apply runs to its end and is audited once whoever still waits for it; a
// state or diagnostics run is killed with its request, and that is audited too.
#include <signal.h>

#include <thread>

#include "ha/config.h"
#include "hardening_node.h"

namespace hardening {
namespace {

// Holds every action until the test creates `go` (or 20 s pass), so that the
// test decides when the helper ends relative to its client; notes its start
// (pid) and, when it gets that far, its end. A state run is held only when the
// test asks for it (`hold-state`): every apply reads the state first, for its
// history entry.
constexpr std::string_view kHeldHelper = R"PHP(<?php
$action = $argv[1] ?? '';
$dir = __DIR__;
stream_get_contents(STDIN);
if ($action === 'state' && !file_exists("$dir/hold-state")) {
    echo '{"config":{"samba":null,"squidauth":null},"state":{}}';
    exit(0);
}
file_put_contents("$dir/started-$action", getmypid());
for ($i = 0; $i < 20000 && !file_exists("$dir/go"); $i++) usleep(1000);
file_put_contents("$dir/finished-$action", "x", FILE_APPEND);
if ($action === 'apply') echo '{"status":"applied","state":{"state":"applied"}}';
elseif ($action === 'state') echo '{"config":{"samba":null,"squidauth":null},"state":{}}';
else echo '{}';
)PHP";

enum class Mode { kOneProcess, kSeparated };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kOneProcess ? "OneProcess" : "Separated";
}

// The apply and error lines of the audit log, each as "<event> <detail>".
std::vector<std::string> requestEvents(const std::string& auditFile) {
  std::vector<std::string> out;
  std::string text = testsupport::readFile(auditFile);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto line = ha::json::parse(text.substr(at, nl - at));
    if (!line || !line->isObject()) continue;
    std::string event = ha::stringValue(&line->asObject(), "event");
    if (event == "apply" || event == "error") out.push_back(event + " " + ha::stringValue(&line->asObject(), "detail"));
  }
  return out;
}

class LeavingClients : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    testsupport::writeFile(node.path("helper.php"), std::string(kHeldHelper));
    node.writeConfig();
    if (GetParam() == Mode::kOneProcess) {
      auto cfg = ha::loadConfig(node.configPath());
      ASSERT_TRUE(cfg);
      cfg->runAs = "";
      ASSERT_TRUE(cfg->save(node.configPath()));
    }
    ASSERT_NO_FATAL_FAILURE(node.start(false));
  }

  void reset() {
    for (const char* f : {"go", "hold-state", "started-apply", "started-state", "started-diagnostics", "finished-apply",
                          "finished-state", "finished-diagnostics"})
      ::unlink(node.path(f).c_str());
  }
  // Sends `request` and returns the connection once the helper runs for it
  // (its pid written: PHP creates the file empty first).
  std::optional<Conn> sendAndWaitForHelper(const std::string& request, const std::string& action) {
    auto conn = Conn::unix(node.socketPath());
    if (!conn || !conn->send(request)) return std::nullopt;
    if (!testsupport::waitFor([&] { return helperPid(action) > 0; }, 10s)) return std::nullopt;
    return conn;
  }
  pid_t helperPid(const std::string& action) {
    return std::atoi(testsupport::readFile(node.path("started-" + action)).c_str());
  }
  void go() { testsupport::writeFile(node.path("go"), ""); }
  // Stops the daemon, so that every line it will ever write is written.
  void stopDaemon() {
    node.daemon().signal(SIGTERM);
    EXPECT_EQ(node.daemon().wait(30s), 0) << node.daemonErr();
  }

  Node node;
};

TEST_P(LeavingClients, AnApplyRunsToItsEndAndOtherHelpersAreKilled) {
  std::vector<std::string> want;
  // An apply whose client leaves while the helper runs.
  reset();
  {
    auto conn = sendAndWaitForHelper(post("/v1/apply", applyBody("0123456789abcdef-apply-1")), "apply");
    ASSERT_TRUE(conn);
  }
  // Long enough for the daemon to see the client gone, which once killed the helper.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(helperPid("apply"), 0), 0) << "the apply's helper was killed when its client left";
  go();
  EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::exists(node.path("finished-apply")); }, 10s));
  ASSERT_TRUE(testsupport::waitFor([&] { return requestEvents(node.auditFile).size() == 1; }, 10s))
      << testsupport::readFile(node.auditFile);
  want.push_back("apply from=node-b status=applied digest=" + *ha::digest(ha::decodeRequest(applyBody("x"))->config));

  // State and diagnostics runs are killed with their request, and say so.
  for (const auto& [path, action, code] : {std::tuple{"/v1/state", "state", "state_unavailable"},
                                           std::tuple{"/v1/diagnostics", "diagnostics", "diagnostics_unavailable"}}) {
    SCOPED_TRACE(action);
    reset();
    testsupport::writeFile(node.path("hold-state"), "");
    {
      auto conn = sendAndWaitForHelper(get(path), action);
      ASSERT_TRUE(conn);
    }
    pid_t helper = helperPid(action);
    EXPECT_TRUE(testsupport::waitFor([&] { return ::kill(helper, 0) != 0; }, 10s)) << "helper " << helper << " still runs";
    EXPECT_FALSE(testsupport::exists(node.path("finished-" + std::string(action))));
    want.push_back("error " + std::string(code) + ": configuration helper failed: ");
    EXPECT_TRUE(testsupport::waitFor([&] { return requestEvents(node.auditFile).size() == want.size(); }, 10s));
  }
  stopDaemon();
  EXPECT_EQ(requestEvents(node.auditFile), want);
}

// The helper ends at the moment its client leaves, in both orders: every
// apply that took effect has its one audit line.
TEST_P(LeavingClients, AnApplyEndingAsItsClientLeavesIsAuditedOnce) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset();
    auto conn = sendAndWaitForHelper(post("/v1/apply", applyBody("0123456789abcdef-round-" + std::to_string(round))),
                                     "apply");
    ASSERT_TRUE(conn);
    if (round % 2 == 0) {
      go();
      ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::exists(node.path("finished-apply")); }, 10s));
      conn.reset();
    } else {
      conn.reset();
      go();
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return requestEvents(node.auditFile).size() == round + 1u; }, 10s))
        << testsupport::readFile(node.auditFile);
  }
  stopDaemon();
  auto events = requestEvents(node.auditFile);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kRounds)) << testsupport::readFile(node.auditFile);
  for (const auto& e : events) EXPECT_TRUE(e.starts_with("apply from=node-b status=applied ")) << e;
}

INSTANTIATE_TEST_SUITE_P(BothModes, LeavingClients, ::testing::Values(Mode::kOneProcess, Mode::kSeparated), modeName);

}  // namespace
}  // namespace hardening
