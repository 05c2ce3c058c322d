// SIGKILL at any moment: while the daemon accepts nonces, and while the tool
// saves the configuration. Afterwards every file holds its old or its new
// content, never a part, and the daemon starts again on what is left.
#include <iostream>
#include <mutex>
#include <thread>

#include "ha/audit.h"
#include "ha/config.h"
#include "hardening_node.h"

namespace hardening {
namespace {

void expectWholeAuditLines(const std::string& path) {
  std::string text = testsupport::readFile(path);
  std::size_t at = 0, count = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "audit log ends inside a line";
    auto line = text.substr(at, nl - at);
    EXPECT_TRUE(ha::json::parse(line).has_value()) << "torn audit line: " << line;
    at = nl + 1;
    ++count;
  }
  EXPECT_GT(count, 0u);
}

TEST(HardeningKill, NonceFileSurvivesKillsWhileAccepting) {
  Node node;
  constexpr int kRounds = 8;
  constexpr int kWriters = 8;
  std::mt19937_64 rng(42);
  std::vector<std::string> accepted;
  long refusedForReplay = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(node.start());
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::mt19937_64 mine(static_cast<std::uint64_t>(round * 100 + w));
        while (!stop) {
          std::string nonce = randomNonce(mine);
          auto c = Conn::unix(node.socketPath(), 5s);
          if (!c) return;  // the daemon is gone
          auto r = c->exchange(post("/v1/apply", applyBody(nonce)));
          if (!r) continue;
          std::lock_guard lock(mu);
          if (r->status == 200) accepted.push_back(nonce);
          else if (r->status == 409) ++refusedForReplay;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    node.daemon().signal(SIGKILL);
    node.daemon().wait(10s);
    stop = true;
    for (auto& t : writers) t.join();

    // The file is whole: it parses, and it holds every nonce that was answered
    // as accepted (the answer comes only after the file was replaced).
    std::string text = testsupport::readFile(node.nonceFile);
    auto file = ha::json::parse(text);
    ASSERT_TRUE(file.has_value() && file->isObject()) << "nonce file torn: " << text.substr(0, 120);
    const auto* nonces = file->find("nonces");
    ASSERT_TRUE(nonces != nullptr && nonces->isObject());
    for (const auto& n : accepted) EXPECT_NE(nonces->find(ha::fingerprintString(n)), nullptr) << n;
    expectWholeAuditLines(node.auditFile);
  }
  EXPECT_EQ(refusedForReplay, 0) << "fresh nonces refused";
  EXPECT_GT(accepted.size(), static_cast<std::size_t>(kRounds));
  // And the daemon comes back on what the kills left behind.
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto c = Conn::unix(node.socketPath());
  ASSERT_TRUE(c.has_value());
  auto replay = c->exchange(post("/v1/apply", applyBody(accepted.front())));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->status, 409) << "a nonce accepted before a kill was forgotten: " << replay->body;
  std::cout << "FIGURES kill: " << kRounds << " SIGKILLs during " << accepted.size()
            << " accepted nonces, nonce file whole every time" << std::endl;
}

TEST(HardeningKill, ConfigurationSurvivesKillsWhileSaving) {
  Node node;
  node.writeConfig();
  const std::string path = node.configPath();
  std::mt19937_64 rng(7);
  constexpr int kKills = 60;
  int previous = node.port();
  int partial = 0;
  for (int i = 0; i < kKills; ++i) {
    int next = 20000 + i;
    testsupport::ProcOptions opts;
    opts.cwd = node.path("");
    opts.env = {{"TALVO_HA_CONFIG", path}};
    {
      testsupport::Background tool({testsupport::kTalvoBin, "config-set", "--listen-port", std::to_string(next)}, opts);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
      tool.signal(SIGKILL);
      tool.wait(5s);
    }
    auto cfg = ha::loadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << "configuration torn after kill " << i << ": " << cfg.error().text();
    ASSERT_TRUE(cfg->listenPort == previous || cfg->listenPort == next) << cfg->listenPort;
    partial += cfg->listenPort == previous;
    previous = static_cast<int>(cfg->listenPort);
    EXPECT_EQ(testsupport::fileMode(path), 0600u);
  }
  std::cout << "FIGURES kill: " << kKills << " SIGKILLs of config-set, " << partial
            << " before the rename, none torn" << std::endl;
  // The daemon starts on the last configuration that was saved whole.
  ha::Config cfg = *ha::loadConfig(path);
  cfg.listenPort = node.port();
  ASSERT_TRUE(cfg.save(path).has_value());
  ASSERT_NO_FATAL_FAILURE(node.start(/*fresh=*/false));
}

}  // namespace
}  // namespace hardening
