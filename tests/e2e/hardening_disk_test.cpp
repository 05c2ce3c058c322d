// A full disk under the nonce file and the audit log: applies are refused
// with the file-system error, the audit trail only misses lines, nothing
// crashes, and once there is room again everything works as before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "hardening_node.h"

namespace hardening {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(HardeningDisk, FullDiskForNoncesAndAudit) {
  Node node;
  testsupport::SmallDisk disk(node.path("disk"), "256k", 0750);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  node.nonceFile = node.path("disk/nonces.json");
  node.auditFile = node.path("disk/audit.log");
  ASSERT_NO_FATAL_FAILURE(node.start());

  auto first = postApply(node, "before-the-disk-filled-up");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string noncesBefore = testsupport::readFile(node.nonceFile);

  disk.fill();
  // The log's last page may still have room; take it with blanks, which
  // leave every line readable, so that the daemon's own lines cannot fit.
  const std::size_t auditBefore = lines(testsupport::readFile(node.auditFile)).size();
  {
    int fd = ::open(node.auditFile.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    while (::write(fd, " ", 1) == 1) {
    }
    ::close(fd);
  }
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    auto r = postApply(node, "while-the-disk-is-full-" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << "no answer with a full disk";
    EXPECT_EQ(r->status, 409) << r->body;
    auto v = ha::json::parse(r->body);
    ASSERT_TRUE(v.has_value());
    const auto* errors = v->find("errors");
    ASSERT_TRUE(errors != nullptr && errors->kind() == ha::json::Kind::Array && errors->asArray().size() == 1);
    const std::string entry(errors->asArray()[0].asString());
    EXPECT_TRUE(entry.starts_with("replay_rejected: ")) << entry;
    EXPECT_NE(entry.find("no space left on device"), std::string::npos) << entry;
  }
  // The rest of the daemon does not depend on the disk.
  for (const char* path : {"/v1/health", "/v1/state"}) {
    auto c = Conn::unix(node.socketPath());
    ASSERT_TRUE(c.has_value());
    auto r = c->exchange(get(path));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << path;
  }
  ASSERT_TRUE(node.running()) << node.daemonErr();
  EXPECT_EQ(testsupport::readFile(node.nonceFile), noncesBefore) << "a refused write touched the nonce file";

  disk.release();
  // A nonce refused for lack of room was not recorded, so it may come again.
  for (std::string nonce : {"while-the-disk-is-full-0", "after-the-disk-was-freed"}) {
    auto r = postApply(node, nonce);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  }
  auto file = ha::json::parse(testsupport::readFile(node.nonceFile));
  ASSERT_TRUE(file.has_value());
  EXPECT_NE(file->find("nonces")->find(ha::sha256Hex("after-the-disk-was-freed")), nullptr);

  // Lines may be missing from the audit trail, but what is there is whole,
  // and recording resumed once there was room.
  auto audit = lines(testsupport::readFile(node.auditFile));
  EXPECT_EQ(audit.size(), auditBefore + 2) << "only the two applies after the disk was freed are added";
  for (const auto& line : audit) EXPECT_TRUE(ha::json::parse(line).has_value()) << "torn audit line: " << line;
  EXPECT_NE(audit.back().find("\"event\":\"apply\""), std::string::npos) << audit.back();
  std::cout << "FIGURES disk: " << kRefused << " applies refused with a full disk, " << audit.size()
            << " audit lines kept" << std::endl;

  node.stop();
}

}  // namespace
}  // namespace hardening
