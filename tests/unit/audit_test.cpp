#include "ha/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(Audit, AppendsOneEscapedSortedLinePerEvent) {
  TempDir tmp;
  const std::string path = tmp / "log/sub/audit.log";
  ha::audit(path, "apply", "node <a> & b\nsecond line");
  ha::audit(path, "sync", "10.0.0.2:7443 ok");

  EXPECT_EQ(testsupport::fileMode(tmp / "log"), 0750u);
  EXPECT_EQ(testsupport::fileMode(tmp / "log/sub"), 0750u);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  const std::string text = testsupport::readFile(path);
  ASSERT_TRUE(text.ends_with("\n"));
  const auto got = lines(text);
  ASSERT_EQ(got.size(), 2u);

  const std::string prefix = R"({"detail":"node \u003ca\u003e \u0026 b\nsecond line","event":"apply","time":")";
  EXPECT_TRUE(got[0].starts_with(prefix)) << got[0];
  const std::string time = got[0].substr(prefix.size(), 20);
  EXPECT_EQ(got[0].substr(prefix.size() + 20), "\"}");
  EXPECT_TRUE(time.ends_with("Z")) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_TRUE(got[1].starts_with(R"({"detail":"10.0.0.2:7443 ok","event":"sync","time":")")) << got[1];
}

TEST(Audit, ExistingFileKeepsItsModeAndFailuresStaySilent) {
  TempDir tmp;
  testsupport::writeFile(tmp / "audit.log", "earlier\n", 0640);
  ha::audit(tmp / "audit.log", "start", "listening");
  EXPECT_EQ(testsupport::fileMode(tmp / "audit.log"), 0640u);
  EXPECT_TRUE(testsupport::readFile(tmp / "audit.log").starts_with("earlier\n{\"detail\":\"listening\""));

  // Neither a directory in the file's place nor a file in a directory's place
  // is reported, and nothing is created.
  ::mkdir((tmp / "is-a-dir").c_str(), 0755);
  ha::audit(tmp / "is-a-dir", "error", "x");
  testsupport::writeFile(tmp / "plain", "");
  ha::audit(tmp / "plain/audit.log", "error", "x");
  EXPECT_EQ(testsupport::readFile(tmp / "plain"), "");
  ha::audit("", "error", "no file at all");
}

TEST(Audit, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir tmp;
  const std::string path = tmp / "audit.log";
  constexpr int kThreads = 8, kEach = 50;
  const std::string detail(2000, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ha::audit(path, "e" + std::to_string(t), detail);
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines(testsupport::readFile(path));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : got) {
    auto v = ha::json::parse(line);
    ASSERT_TRUE(v.has_value()) << line.substr(0, 80);
    EXPECT_EQ(v->find("detail")->asString(), detail);
  }
}

TEST(FingerprintString, PlainHexWithoutNormalisation) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::fingerprintString(c.text), c.hex) << c.text;
  EXPECT_NE(ha::fingerprintString("ABC"), ha::fingerprintString("abc"));
}
