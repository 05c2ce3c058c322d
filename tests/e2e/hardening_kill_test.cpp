// SIGKILL at any moment: while the daemon accepts nonces, and while the tool
// saves the configuration. Afterwards every file holds its old or its new
// content, never a part, and the daemon starts again on what is left.
#include <atomic>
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
          if (!c) {  // not listening yet under load, or gone after the kill
            std::this_thread::sleep_for(5ms);
            continue;
          }
          auto r = c->exchange(post("/v1/apply", applyBody(nonce)));
          if (!r) continue;
          std::lock_guard lock(mu);
          if (r->status == 200) accepted.push_back(nonce);
          else if (r->status == 409) ++refusedForReplay;
        }
      });
    }
    // The kill must land while nonces are being accepted: on a loaded machine
    // the first helper run of a round can take longer than the random delay.
    const std::size_t before = [&] {
      std::lock_guard lock(mu);
      return accepted.size();
    }();
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (std::lock_guard lock(mu); accepted.size() > before) break;
      std::this_thread::sleep_for(10ms);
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

// Writers of one file take turns: none truncates the temporary file that
// another is about to rename, so readers never find the file empty or torn,
// and every writer's report is true.
TEST(HardeningKill, ConcurrentSavesNeverExposeAPartialFile) {
  Node node;
  node.writeConfig();
  const std::string path = node.configPath();
  testsupport::ProcOptions opts;
  opts.cwd = node.path("");
  opts.env = {{"TALVO_HA_CONFIG", path}};
  constexpr int kWriters = 6, kEach = 25;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0}, readerFailures{0}, reads{0};
  std::string firstFailure;
  std::mutex mu;
  auto noteFailure = [&](std::atomic<int>& counter, const std::string& what) {
    if (counter++ == 0) {
      std::lock_guard lock(mu);
      if (firstFailure.empty()) firstFailure = what;
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (writing) {
      auto cfg = ha::loadConfig(path);
      ++reads;
      if (!cfg) noteFailure(torn, cfg.error().text());
    }
  });
  readers.emplace_back([&] {
    while (writing) {
      auto r = testsupport::runTalvo({"peer-show"}, path, opts);
      ++reads;
      if (r.status != 0) noteFailure(readerFailures, r.out + r.err);
    }
  });
  std::vector<std::thread> writers;
  std::vector<std::string> writerFailures;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = testsupport::runTalvo({"config-set", "--listen-port", std::to_string(20000 + w * 100 + i)}, path, opts);
        if (r.status != 0) {
          std::lock_guard lock(mu);
          writerFailures.push_back(r.out + r.err);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(writerFailures.empty()) << writerFailures.size() << " saves failed, first: " << writerFailures.front();
  EXPECT_EQ(torn.load(), 0) << firstFailure;
  EXPECT_EQ(readerFailures.load(), 0) << firstFailure;
  auto last = ha::loadConfig(path);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->listenPort % 100, kEach - 1) << "the file holds one writer's last save";
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_FALSE(testsupport::exists(path + ".tmp"));
  std::cout << "FIGURES saves: " << kWriters * kEach << " concurrent config-set runs, " << reads.load()
            << " reads, none saw a partial file" << std::endl;
}

}  // namespace
}  // namespace hardening
