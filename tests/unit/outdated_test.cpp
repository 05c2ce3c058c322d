/*
 * Checks the comparison between what a running daemon reports, what its configuration file says
 * and which certificates lie on disk. Each row of one table starts from three records that agree,
 * changes them through a callback and states which names must land in the reload list and which in
 * the restart list. The lists are compared as vectors, so the order of the names counts as much as
 * their presence.
 */
#include "ha/outdated.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

ha::Config fileConfig() {
  ha::Config c = ha::defaultConfig();
  c.listenAddress = "192.0.2.10";
  c.listenPort = 7443;
  c.socketPath = "/var/run/talvo-ha.sock";
  c.nonceFile = "/var/db/talvo/ha/nonces.json";
  c.runAs = "talvo";
  c.syncRole = "primary";
  return c;
}

// What a daemon started from fileConfig() with these certificates reports.
ha::LoadedAnswer loadedFrom(const ha::Config& c) {
  ha::LoadedAnswer a;
  // The answer carries host and port as one text while the configuration keeps them apart, so the
  // comparison must split it before it can name the half that differs.
  a.listen = c.listenAddr();
  // Both fingerprints must equal those OnDisk starts with in the loop, or rows without a
  // certificate change would report one.
  a.nodeFingerprint = "sha256:node";
  a.nodeID = "node-a";
  a.nonceFile = c.nonceFile;
  a.peerFingerprint = "sha256:peer";
  a.product = "talvo-ha";
  a.runAs = c.runAs;
  a.schemaVersion = 1;
  a.socketPath = c.socketPath;
  a.syncRole = c.syncRole;
  return a;
}

TEST(CompareLoaded, EachDifferenceAndTheStepItNeeds) {
  struct Case {
    const char* name;
    std::function<void(ha::Config&, ha::LoadedAnswer&, ha::OnDisk&)> change;
    Items reload;
    Items restart;
    // True exactly where the reload list names a certificate; a changed role alone needs a reload
    // but leaves this false.
    bool certificates;
  } cases[] = {
      {"nothing differs", [](auto&, auto&, auto&) {}, {}, {}, false},
      {"peer re-enrolled", [](auto&, auto&, auto& d) { d.peerFingerprint = "sha256:new-peer"; },
       {"peer certificate"}, {}, true},
      {"node rotated", [](auto&, auto&, auto& d) { d.nodeFingerprint = "sha256:new-node"; },
       {"node certificate"}, {}, true},
      {"both certificates and the role",
       [](auto& c, auto&, auto& d) {
         d.nodeFingerprint = "sha256:n2";
         d.peerFingerprint = "sha256:p2";
         c.syncRole = "secondary";
       },
       {"node certificate", "peer certificate", "sync_role"}, {}, true},
      {"role alone", [](auto& c, auto&, auto&) { c.syncRole = "any"; }, {"sync_role"}, {}, false},
      {"an unreadable file is no difference",
       [](auto&, auto&, auto& d) {
         // An empty fingerprint stands for a file that could not be read, which must not pass for
         // a rotated certificate.
         d.nodeFingerprint.clear();
         d.peerFingerprint.clear();
       },
       {}, {}, false},
      {"port", [](auto& c, auto&, auto&) { c.listenPort = 7444; }, {}, {"listen_port"}, false},
      {"address", [](auto& c, auto&, auto&) { c.listenAddress = "192.0.2.11"; }, {}, {"listen_address"}, false},
      {"address and port",
       [](auto& c, auto&, auto&) {
         c.listenAddress = "::1";
         c.listenPort = 1;
       },
       {}, {"listen_address", "listen_port"}, false},
      {"socket, user and replay store",
       [](auto& c, auto&, auto&) {
         c.socketPath = "/tmp/other.sock";
         // An emptied user is a difference, unlike the emptied listen address further down.
         c.runAs = "";
         c.nonceFile = "/tmp/nonces.json";
       },
       {}, {"socket_path", "run_as", "nonce_file"}, false},
      {"reload and restart together",
       [](auto& c, auto&, auto& d) {
         c.listenPort = 9;
         d.peerFingerprint = "sha256:p2";
       },
       {"peer certificate"}, {"listen_port"}, true},
      // The daemon writes the host it listens on where the file leaves it empty.
      {"empty listen address served as 127.0.0.1",
       [](auto& c, auto& a, auto&) {
         c.listenAddress = "";
         a.listen = "127.0.0.1:7443";
       },
       {}, {}, false},
      {"empty listen address, other port",
       [](auto& c, auto& a, auto&) {
         // The host agrees with the default, 7000 against 7443 does not, so the port alone is
         // named.
         c.listenAddress = "";
         a.listen = "127.0.0.1:7000";
       },
       {}, {"listen_port"}, false},
      {"an IPv6 listener", [](auto&, auto& a, auto&) { a.listen = "[::1]:7443"; }, {}, {"listen_address"}, false},
      {"a listen text that does not split", [](auto&, auto& a, auto&) { a.listen = "garbage"; }, {},
       {"listen_address"}, false},
  };
  for (const auto& c : cases) {
    ha::Config file = fileConfig();
    // Taken before the change runs, so an edit of the file does not reach the daemon's answer.
    ha::LoadedAnswer loaded = loadedFrom(file);
    ha::OnDisk disk{"sha256:node", "sha256:peer"};
    c.change(file, loaded, disk);
    const ha::Outdated o = ha::compareLoaded(loaded, file, disk);
    EXPECT_EQ(o.reloadNeeded, c.reload) << c.name;
    EXPECT_EQ(o.restartNeeded, c.restart) << c.name;
    EXPECT_EQ(o.certificates(), c.certificates) << c.name;
    EXPECT_EQ(o.empty(), c.reload.empty() && c.restart.empty()) << c.name;
  }
}

}  // namespace
