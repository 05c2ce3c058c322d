// The README's demo: a pair on this machine's loopback that syncs, and leaves
// nothing running or lying around afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// A directory that cannot be opened gives the same empty list as one with nothing in it.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST(ShipDemo, PairSyncsAndCleansUp) {
  testsupport::TempDir tmp;
  testsupport::ProcOptions opts;
  // With TMPDIR set to this test's own directory, anything the script leaves there is seen by the
  // check below and nothing from other runs is.
  opts.env = {{"DEMO_BIN", testsupport::kTalvoBin}, {"TMPDIR", tmp.path()}};
  opts.timeout = std::chrono::seconds(180);
  testsupport::ProcResult r =
      testsupport::runProcess({"/bin/sh", testsupport::kSourceDir + "/scripts/demo.sh"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== drift before sync: true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("== sync succeeded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("== drift after sync: false"), std::string::npos) << r.out;
  // The demo ends with what the receiving node recorded of the push.
  EXPECT_NE(r.out.find("== history of node b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sender\": \"demo-node-a\""), std::string::npos) << r.out;

  EXPECT_TRUE(entries(tmp.path()).empty()) << "the demo left files in its temporary directory's parent";
  const std::regex serving("node [ab] serving \\(pid ([0-9]+)\\)");
  int daemons = 0;
  // The default-constructed `end` is the iterator that a finished search compares equal to.
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), serving), end; it != end; ++it) {
    ++daemons;
    pid_t pid = std::stoi((*it)[1]);
    // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH is required because a
    // failure with EPERM would mean a process is still there.
    EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "daemon " << pid << " still running";
  }
  // Without this count, output that matched no line would pass, as the loop would have checked no
  // pid.
  EXPECT_EQ(daemons, 2) << r.out;
}

}  // namespace
