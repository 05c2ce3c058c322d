// serve --check through the binary, as the rc.d script runs it: one document,
// exit 0 or 3, and nothing bound or started.
#include <gtest/gtest.h>

#include "hardening_node.h"

namespace {

using hardening::Node;

// Both paths come from the node, so a test can rewrite the node's files between calls and see how
// the next run judges them.
testsupport::ProcResult check(const Node& node) {
  testsupport::ProcOptions opts;
  opts.cwd = node.path("");
  return testsupport::runTalvo({"serve", "--check"}, node.configPath(), opts);
}

TEST(ShipCheck, ChecksWithoutBindingAndFailsOnABrokenIdentity) {
  Node node;
  node.writeConfig();
  auto ok = check(node);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  auto doc = ha::json::parse(ok.out);
  ASSERT_TRUE(doc && doc->isObject()) << ok.out;
  EXPECT_EQ(ha::stringValue(&doc->asObject(), "node_id"), "node-a");
  EXPECT_NE(ok.out.find("\"check\": \"peer certificate\""), std::string::npos) << ok.out;
  // Looked at after the process has exited: a leftover socket file or a process still listening
  // would show that the check had bound something.
  EXPECT_FALSE(testsupport::exists(node.socketPath()));
  EXPECT_FALSE(testsupport::canConnectTcp("127.0.0.1", node.port()));

  // The configuration still parses here, so the failure has to come from loading the certificate.
  testsupport::writeFile(node.path("id/node.crt"), "not a certificate\n");
  auto broken = check(node);
  EXPECT_EQ(broken.status, 3) << broken.out;
  EXPECT_NE(broken.out.find("\"error\": \"cannot load node certificate: "), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("\"ok\": false"), std::string::npos);

  // A lone brace is malformed JSON, and that error is reported although the certificate is still
  // broken.
  testsupport::writeFile(node.configPath(), "{");
  auto unreadable = check(node);
  EXPECT_EQ(unreadable.status, 3);
  EXPECT_NE(unreadable.out.find("malformed HA configuration: "), std::string::npos) << unreadable.out;
}

}  // namespace
