// Two nodes on this machine, paired with the real binary the way an operator
// pairs them, each with its own loopback address, identity, directory and
// configuration store behind the sample helper.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

namespace pairnode {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::ProcOptions;
using testsupport::ProcResult;
using testsupport::TempDir;

inline const std::string kSampleHelper = testsupport::kSourceDir + "/contrib/talvo_ha_state.php";

inline ha::json::Value parsed(const std::string& text) {
  auto v = ha::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : ha::json::Value();
}

inline const ha::json::Value& member(const ha::json::Value& v, std::string_view name) {
  static const ha::json::Value missing;
  const auto* m = v.find(name);
  return m ? *m : missing;
}

inline std::string str(const ha::json::Value& v, std::string_view name) {
  const auto& m = member(v, name);
  return m.isString() ? std::string(m.asString()) : "";
}

using Texts = std::vector<std::string>;
// The texts of an array member.
inline Texts texts(const ha::json::Value& v) {
  Texts out;
  if (v.kind() == ha::json::Kind::Array)
    for (const auto& e : v.asArray()) out.emplace_back(e.isString() ? e.asString() : "<not a text>");
  return out;
}

// A status --check line without its performance data (after " | ").
inline std::string checkText(const std::string& line) {
  const auto bar = line.find(" | ");
  return bar == std::string::npos ? line : line.substr(0, bar) + "\n";
}

// The performance data of a status --check line, "" when it has none.
inline std::string perfData(const std::string& line) {
  const auto bar = line.find(" | ");
  if (bar == std::string::npos) return "";
  std::string data = line.substr(bar + 3);
  if (!data.empty() && data.back() == '\n') data.pop_back();
  return data;
}

struct Node {
  Node(const TempDir& root, const std::string& name, const std::string& ip, const std::string& helper = kSampleHelper)
      : dir(root / name), ip(ip), port(testsupport::freePort(ip)) {
    config = dir + "/ha.json";
    std::filesystem::create_directories(dir);
    testsupport::writeFile(dir + "/installation.json", R"({"installation_id":"node-)" + name + R"("})");
    testsupport::writeFile(config, R"({"nonce_file":")" + dir + R"(/nonces.json","audit_file":")" + dir +
                                       R"(/audit.log","socket_path":")" + dir + R"(/run/ha.sock","php_helper":")" +
                                       helper + R"(","state_file":")" + dir + R"(/state.json"})",
                           0600);
    expectOK(talvo({"cert-init", "--address", ip, "--dir", dir + "/id"}), "cert-init");
    expectOK(talvo({"config-set", "--listen-port", std::to_string(port)}), "config-set");
  }

  // Every command of a node runs in its directory (its installation record)
  // and with its store, as the daemon does.
  ProcOptions options() const {
    ProcOptions o;
    o.cwd = dir;
    o.env = {{"TALVO_HA_STORE", dir + "/store.json"}};
    return o;
  }
  ProcResult talvo(const std::vector<std::string>& args, const std::string& cfg = "") const {
    return testsupport::runTalvo(args, cfg.empty() ? config : cfg, options());
  }
  static void expectOK(const ProcResult& r, const std::string& what) {
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
  }
  std::string fingerprint() const { return str(member(parsed(talvo({"cert-show"}).out), "identity"), "fingerprint"); }
  std::string address() const { return ip + ":" + std::to_string(port); }

  void enrol(const Node& peer) const {
    expectOK(talvo({"peer-import", "--file", peer.dir + "/id/node.crt", "--address", peer.address(), "--fingerprint",
                    peer.fingerprint()}),
             "peer-import");
  }
  void start() {
    ProcOptions o = options();
    o.env.emplace_back("TALVO_HA_CONFIG", config);
    daemon = std::make_unique<Background>(std::vector<std::string>{testsupport::kTalvoBin, "serve"}, o);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          // The kernel accepts connections from listen() on, a moment before
          // the daemon's start line is written: ready means both.
          return testsupport::canConnectUnix(dir + "/run/ha.sock") && testsupport::canConnectTcp(ip, port) &&
                 testsupport::readFile(dir + "/audit.log").find(R"("event":"start")") != std::string::npos;
        },
        10s))
        << daemon->err();
  }
  void store(const std::string& samba) const {
    testsupport::writeFile(dir + "/store.json", R"({"config":{"samba":)" + samba + R"(,"squidauth":{"realm":"EXAMPLE"}},"state":{}})", 0600);
  }
  ha::json::Value stored() const { return parsed(testsupport::readFile(dir + "/store.json")); }

  std::string dir, ip;
  int port;
  std::string config;
  std::unique_ptr<Background> daemon;
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<Node>(root, "a", "127.0.0.1");
    b = std::make_unique<Node>(root, "b", "127.0.0.2");
    a->enrol(*b);
    b->enrol(*a);
  }
  TempDir root;
  std::unique_ptr<Node> a, b;
};

}  // namespace pairnode
