// The separated daemon seen from outside, through the process table and
// /proc: who holds which rights, and what happens when the worker dies.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ha/audit.h"
#include "ha/config.h"
#include "ha/platform.h"
#include "ha/privmsg.h"
#include "ha/types.h"
#include "hardening_node.h"

namespace hardening {
namespace {

std::string procStatus(pid_t pid, const std::string& key) {
  std::istringstream in(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

// Soft and hard limit from /proc/PID/limits, "0 0" for a limit of 0.
std::string procLimit(pid_t pid, const std::string& name) {
  std::istringstream in(testsupport::readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + " ")) {
      std::istringstream f(line.substr(name.size()));
      std::string soft, hard;
      f >> soft >> hard;
      return soft + " " + hard;
    }
  return "";
}

// The fifth field of /proc/PID/stat, after the parenthesised name.
pid_t processGroupOf(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0, group = -1;
  f >> state >> parent >> group;
  return group;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && procStatus(pid, "PPid") == std::to_string(parent)) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

// The monitor's one child that is not root (the others are helpers).
pid_t workerOf(Node& node) {
  pid_t worker = -1;
  testsupport::waitFor([&] {
    for (pid_t p : childrenOf(node.pid()))
      if (!procStatus(p, "Uid").starts_with("0\t")) worker = p;
    return worker > 0;
  }, 5s);
  return worker;
}

// The inode of the socket listening on `port`, from /proc/net/tcp.
std::string listeningInode(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::istringstream in(testsupport::readFile("/proc/net/tcp"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, addr, rem, st, queues, tr, retr, uid, timeout, inode;
    f >> sl >> addr >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (addr.ends_with(local) && st == "0A") return inode;
  }
  return "";
}

bool holdsSocket(pid_t pid, const std::string& inode) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

TEST(Privsep, WorkerHoldsTheListenersWithoutPrivilege) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  // One apply so that the nonce file exists and an audit line is written.
  auto ctx = clientContext(node.peerCert(), node.peerKey());
  auto conn = Conn::tls(node.port(), ctx.get());
  ASSERT_TRUE(conn);
  auto reply = conn->exchange(post("/v1/apply", applyBody("0123456789abcdef0123")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(malformed(*reply, "apply"), "");

  pid_t worker = workerOf(node);
  ASSERT_GT(worker, 0);
  passwd* pw = ::getpwnam(std::string(ha::kDefaultRunAs).c_str());
  ASSERT_NE(pw, nullptr);
  std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
  // Real, effective, saved and file-system ids.
  EXPECT_EQ(procStatus(worker, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(procStatus(worker, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(procStatus(worker, "Groups"), "");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(worker) + "/root"), ha::kWorkerRoot);
  // The monitor is the one process with root's ids.
  EXPECT_EQ(procStatus(node.pid(), "Uid"), "0\t0\t0\t0");
  for (pid_t p : childrenOf(worker)) ADD_FAILURE() << "the worker has a child " << p;
  // It can start none, and leads a process group of its own, which the
  // monitor ends whole.
  EXPECT_EQ(procLimit(worker, "Max processes"), "0 0");
  EXPECT_EQ(processGroupOf(worker), worker);

  // The worker accepts the connections; the monitor holds no listener.
  std::string inode = listeningInode(node.port());
  ASSERT_NE(inode, "");
  EXPECT_TRUE(holdsSocket(worker, inode));
  EXPECT_FALSE(holdsSocket(node.pid(), inode));

  // None of the secrets is reachable by path from the worker's root, and none
  // would be readable by its user elsewhere either.
  std::string root = "/proc/" + std::to_string(worker) + "/root";
  for (const std::string& path :
       {node.path("id/node.key"), node.configPath(), node.nonceFile, node.auditFile}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_FALSE(std::filesystem::exists(root + path));
  }

  // SIGTERM to serve stops both, in order; the monitor removes the socket the
  // worker could not reach from its root.
  node.daemon().signal(SIGTERM);
  EXPECT_EQ(node.daemon().wait(15s), 0) << node.daemonErr();
  EXPECT_TRUE(testsupport::waitFor([&] { return ::kill(worker, 0) != 0; }, 5s));
  EXPECT_FALSE(testsupport::exists(node.socketPath()));
}

// A helper whose failure says more than an audit line holds: the worker cuts
// it to the line's bound instead of asking for more than the monitor takes,
// which would be the end of serve.
TEST(Privsep, LongHelperFailureIsCutInTheAuditTrailNotFatal) {
  Node node;
  testsupport::writeFile(node.path("helper.php"),
                         "<?php fwrite(STDERR, str_repeat('\u00e9', 20000)); exit(1);\n");
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto conn = Conn::unix(node.socketPath());
  ASSERT_TRUE(conn);
  auto reply = conn->exchange(get("/v1/state"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(node.running()) << node.daemonErr();
  std::string detail;
  std::istringstream log(testsupport::readFile(node.auditFile));
  for (std::string line; std::getline(log, line);) {
    auto record = ha::json::parse(line);
    if (record && record->isObject() && ha::stringValue(&record->asObject(), "event") == "error")
      detail = ha::stringValue(&record->asObject(), "detail");
  }
  const std::string prefix = "state_unavailable: configuration helper failed: ";
  ASSERT_TRUE(detail.starts_with(prefix)) << detail.substr(0, 200);
  // Whole characters, up to the bound.
  const std::size_t characters = (ha::privmsg::kMaxAuditDetailBytes - prefix.size()) / 2;
  std::string expected = prefix;
  for (std::size_t i = 0; i < characters; ++i) expected += "\u00e9";
  EXPECT_EQ(detail, expected);
}

// Writes its pid, then outlives any test: only a kill ends it.
constexpr std::string_view kStuckHelper = R"PHP(<?php
if (($argv[1] ?? '') === 'apply') {
    file_put_contents(__DIR__ . '/helper.pid', getmypid());
    sleep(600);
}
echo '{}';
)PHP";

TEST(Privsep, WorkerKilledMidRequestEndsServeAndItsHelper) {
  Node node;
  testsupport::writeFile(node.path("helper.php"), std::string(kStuckHelper));
  ASSERT_NO_FATAL_FAILURE(node.start());
  std::string nonce = "fedcba9876543210fedcba";
  auto conn = Conn::unix(node.socketPath());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(post("/v1/apply", applyBody(nonce))));
  // The file exists, empty, a moment before the pid is in it.
  pid_t helper = 0;
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return (helper = std::atoi(testsupport::readFile(node.path("helper.pid")).c_str())) > 0; }, 10s));

  pid_t worker = workerOf(node);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  EXPECT_EQ(node.daemon().wait(10s), 3);
  EXPECT_NE(node.daemonErr().find("talvo-ha: worker killed by signal 9"), std::string::npos) << node.daemonErr();
  EXPECT_TRUE(testsupport::waitFor([&] { return ::kill(helper, 0) != 0 && errno == ESRCH; }, 5s))
      << "helper " << helper << " still runs";
  // The nonce was recorded before the helper ran, and the file is whole.
  auto nonces = ha::json::parse(testsupport::readFile(node.nonceFile));
  ASSERT_TRUE(nonces && nonces->isObject());
  const auto* entries = nonces->find("nonces");
  ASSERT_TRUE(entries && entries->isObject());
  EXPECT_TRUE(entries->asObject().contains(ha::fingerprintString(nonce)));
}

// More requests at once than the monitor runs helpers for: the worker queues
// the rest instead of asking for more, and every request is answered.
TEST(Privsep, MoreConcurrentHelpersThanTheMonitorRuns) {
  Node node;
  testsupport::writeFile(node.path("helper.php"),
                         "<?php usleep(300000); echo '{\"config\":null,\"state\":{}}';\n");
  ASSERT_NO_FATAL_FAILURE(node.start());
  constexpr int kClients = 80;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto conn = Conn::unix(node.socketPath(), 60s);
      if (!conn) return;
      auto r = conn->exchange(get("/v1/state"));
      if (r && r->status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_TRUE(node.running()) << node.daemonErr();
}

TEST(Privsep, StartUpRefusesAUserThatCannotSeparate) {
  testsupport::TempUser inRootsGroup({"--gid", "0"});
  testsupport::TempUser memberOfRootsGroup({"--groups", "0"});
  struct Case {
    std::string runAs;
    std::string err;  // "": serves, in one process
  } cases[] = {
      {"no-such-user-talvo", "run_as no-such-user-talvo: no such user"},
      {"root", "run_as root: the worker must not run as root"},
      {inRootsGroup.name(), "run_as " + inRootsGroup.name() + ": its primary group is 0: the worker must not run in root's group"},
      {memberOfRootsGroup.name(),
       "run_as " + memberOfRootsGroup.name() + ": it is a member of group 0: the worker must not run in root's group"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runAs);
    if (!inRootsGroup.made() && c.runAs == inRootsGroup.name()) continue;
    if (!memberOfRootsGroup.made() && c.runAs == memberOfRootsGroup.name()) continue;
    Node node;
    node.writeConfig();
    auto cfg = ha::loadConfig(node.configPath());
    ASSERT_TRUE(cfg);
    cfg->runAs = c.runAs;
    ASSERT_TRUE(cfg->save(node.configPath()));
    if (!c.err.empty()) {
      testsupport::ProcOptions opts;
      opts.cwd = node.path("");
      opts.timeout = 20s;
      auto r = testsupport::runTalvo({"serve"}, node.configPath(), opts);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, "talvo-ha: " + c.err + "\n");
      EXPECT_FALSE(testsupport::exists(node.socketPath()));
      // serve --check stops on the same words.
      auto check = testsupport::runTalvo({"serve", "--check"}, node.configPath(), opts);
      EXPECT_EQ(check.status, 3);
      auto doc = ha::json::parse(check.out);
      ASSERT_TRUE(doc && doc->isObject()) << check.out;
      EXPECT_EQ(ha::stringValue(&doc->asObject(), "error"), c.err);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(node.start(false));
    // First line; the readiness probe's bare connection may add a handshake line.
    EXPECT_TRUE(node.daemonErr().starts_with(
        "talvo-ha: run_as is empty: serving in one process, without privilege separation\n"))
        << node.daemonErr();
    EXPECT_TRUE(childrenOf(node.pid()).empty());
    node.daemon().signal(SIGTERM);
    EXPECT_EQ(node.daemon().wait(15s), 0);
  }
}

}  // namespace
}  // namespace hardening
