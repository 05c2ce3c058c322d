// Sustained load on the real daemon: many clients mixing every endpoint over
// both listeners. Every answer must be well formed, every accepted nonce must
// be on disk, and neither descriptors nor memory may creep up while it runs.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "ha/audit.h"
#include "hardening_node.h"

namespace hardening {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace {

constexpr int kClients = 200;
constexpr auto kDuration = 30s;
constexpr auto kWindow = 10s;  // first and last stretch compared for growth

enum Kind { Health, State, Diagnostics, Apply, kKinds };
constexpr const char* kKindNames[] = {"health", "state", "diagnostics", "apply"};

struct Sample {
  Clock::duration at;
  int fds;
  long rssKiB;
};

struct Tally {
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::string> acceptedNonces;
  long answered[kKinds][2] = {};  // [kind][over TLS]
  void fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
    else failures.back() = "... and more";
  }
};

// One client: a random mix of requests; a quarter of the clients keep their
// connection alive across requests, the others open one per request.
void client(int id, Node& node, SSL_CTX* ctx, Clock::time_point end, Tally& tally) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(id) * 7919 + 1);
  const bool keepAlive = id % 4 == 0;
  std::optional<Conn> conn;
  bool connTls = false;
  long answered[kKinds][2] = {};
  std::vector<std::string> nonces;
  while (Clock::now() < end) {
    Kind kind = static_cast<Kind>(rng() % kKinds);
    bool overTls = keepAlive ? (id / 4) % 2 == 0 : rng() % 2 == 0;
    std::string nonce;
    std::string request;
    switch (kind) {
      case Health: request = get("/v1/health", keepAlive); break;
      case State: request = get("/v1/state", keepAlive); break;
      case Diagnostics: request = get("/v1/diagnostics", keepAlive); break;
      default:
        nonce = randomNonce(rng);
        request = post("/v1/apply", applyBody(nonce), keepAlive);
    }
    if (!conn || connTls != overTls) {
      conn = overTls ? Conn::tls(node.port(), ctx) : Conn::unix(node.socketPath());
      connTls = overTls;
      if (!conn) {
        tally.fail(std::string("cannot connect over ") + (overTls ? "TLS" : "the socket"));
        continue;
      }
    }
    auto r = conn->exchange(request);
    if (!r) {
      tally.fail(std::string("no answer to ") + kKindNames[kind] + (overTls ? " over TLS" : " over the socket") + ": " +
                 (conn->failure().empty() ? "the connection ended" : conn->failure()));
      conn.reset();
      continue;
    }
    if (auto why = malformed(*r, kKindNames[kind]); !why.empty())
      tally.fail(std::string(kKindNames[kind]) + " HTTP " + std::to_string(r->status) + ": " + why);
    else if (kind == Apply)
      nonces.push_back(std::move(nonce));
    ++answered[kind][overTls];
    if (!keepAlive) conn.reset();
  }
  std::lock_guard lock(tally.mu);
  for (int k = 0; k < kKinds; ++k)
    for (int t = 0; t < 2; ++t) tally.answered[k][t] += answered[k][t];
  tally.acceptedNonces.insert(tally.acceptedNonces.end(), nonces.begin(), nonces.end());
}

TEST(HardeningLoad, ManyClientsOnBothListeners) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = clientContext(node.peerCert(), node.peerKey());
  const pid_t pid = node.pid();
  const int idleFds = openDescriptors(pid);

  Tally tally;
  std::vector<Sample> samples;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  const auto end = start + kDuration;
  std::thread sampler([&] {
    while (!done) {
      samples.push_back({Clock::now() - start, openDescriptors(pid), residentKiB(pid)});
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i, std::ref(node), ctx.get(), end, std::ref(tally));
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();

  ASSERT_TRUE(node.running()) << node.daemonErr();
  for (const auto& f : tally.failures) ADD_FAILURE() << f;

  long total = 0;
  for (int k = 0; k < kKinds; ++k) {
    EXPECT_GT(tally.answered[k][0], 0) << kKindNames[k] << " never answered over the socket";
    EXPECT_GT(tally.answered[k][1], 0) << kKindNames[k] << " never answered over TLS";
    total += tally.answered[k][0] + tally.answered[k][1];
  }

  // Every nonce that was answered as accepted must have reached the file.
  auto text = testsupport::readFile(node.nonceFile);
  auto file = ha::json::parse(text);
  ASSERT_TRUE(file.has_value() && file->isObject()) << text.substr(0, 200);
  const auto* stored = file->find("nonces");
  ASSERT_TRUE(stored != nullptr && stored->isObject());
  std::size_t missing = 0;
  for (const auto& n : tally.acceptedNonces) missing += stored->find(ha::fingerprintString(n)) == nullptr;
  EXPECT_EQ(missing, 0u) << "of " << tally.acceptedNonces.size() << " accepted nonces";

  // Growth: the busiest moment of the last stretch against that of the first.
  // The clients keep the same concurrency throughout, so a leak of even one
  // descriptor or a few KiB per request would show far beyond these margins.
  auto peak = [&](auto pick, Clock::duration from, Clock::duration to) {
    long best = 0;
    for (const auto& s : samples)
      if (s.at >= from && s.at < to) best = std::max(best, static_cast<long>(pick(s)));
    return best;
  };
  auto fds = [](const Sample& s) { return s.fds; };
  auto rss = [](const Sample& s) { return s.rssKiB; };
  long fdFirst = peak(fds, 0s, kWindow), fdLast = peak(fds, kDuration - kWindow, kDuration + 1s);
  long rssFirst = peak(rss, 0s, kWindow), rssLast = peak(rss, kDuration - kWindow, kDuration + 1s);
  if (idleFds > 0) {
    EXPECT_LE(fdLast, fdFirst + 64) << "descriptors grew under load";
    // Once the clients are gone, the daemon must be back to what it held idle.
    EXPECT_TRUE(testsupport::waitFor([&] { return openDescriptors(pid) <= idleFds + 2; }, 10s))
        << "idle " << idleFds << ", after the load " << openDescriptors(pid);
  }
  // AddressSanitizer holds freed memory in quarantine, so its resident size
  // grows by design; the bound speaks of the daemon, not of the sanitizer.
  if (!kAddressSanitizer) {
    EXPECT_LE(rssLast, rssFirst + std::max(rssFirst / 5, 16384L)) << "resident memory grew under load";
  }

  std::cout << "FIGURES load: " << kClients << " clients, " << std::chrono::duration_cast<std::chrono::seconds>(kDuration).count()
            << " s, " << total << " answers (";
  for (int k = 0; k < kKinds; ++k)
    std::cout << kKindNames[k] << " " << tally.answered[k][0] << " socket/" << tally.answered[k][1] << " tls"
              << (k + 1 < kKinds ? ", " : "");
  std::cout << "), " << tally.acceptedNonces.size() << " nonces stored, fds idle " << idleFds << " first-peak "
            << fdFirst << " last-peak " << fdLast << ", rss KiB first-peak " << rssFirst << " last-peak " << rssLast
            << ", failures " << tally.failures.size() << std::endl;

  // An orderly stop after all that: under the sanitizer build this is also
  // where a leak would be reported and turn the exit status non-zero.
  node.daemon().signal(SIGTERM);
  EXPECT_EQ(node.daemon().wait(20s), 0) << node.daemonErr();
}

}  // namespace
}  // namespace hardening
