/*
 * Checks that a pending confirmation and the last revert survive being written to disk and read
 * back, and that the confirmation window has fixed limits. The state file sits in a history
 * directory which the write itself creates, and both are private to their owner.
 */
#include "ha/confirm.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testsupport::TempDir;

TEST(ConfirmationState, WrittenPrivatelyAndReadBack) {
  TempDir tmp;
  const std::string path = ha::confirmationPath(tmp / "history");
  EXPECT_FALSE(ha::readConfirmationState(path)->pending) << "no file: nothing pending";

  ha::ConfirmationState s;
  s.pending.emplace();
  s.pending->seq = 4;
  s.pending->deadline = "2026-01-02T03:05:05Z";
  s.pending->sender = "node-a";
  s.pending->digest = "sha256:after";
  s.pending->revertDigest = "sha256:before";
  s.pending->revertTo.samba = ha::json::Object{{"workgroup", ha::json::Value("OLD")}};
  s.lastRevert = ha::RevertRecord{"2026-01-01T00:00:00Z", 2, 3, "applied", "sha256:x", ""};
  ASSERT_TRUE(ha::writeConfirmationState(path, s));
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(testsupport::fileMode(tmp / "history"), 0700u);

  auto back = ha::readConfirmationState(path);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->pending);
  EXPECT_EQ(back->pending->seq, 4);
  EXPECT_EQ(back->pending->deadline, "2026-01-02T03:05:05Z");
  // Digests stand in for a member-by-member comparison of the configuration to be restored.
  EXPECT_EQ(*ha::digest(back->pending->revertTo), *ha::digest(s.pending->revertTo));
  ASSERT_TRUE(back->lastRevert);
  EXPECT_EQ(back->lastRevert->seq, 3);

  testsupport::writeFile(path, "{\"pending\":7}");
  // A damaged file is an error, unlike a missing one, so a pending revert is not silently taken
  // for none.
  EXPECT_FALSE(ha::readConfirmationState(path));
}

// Both limits are inclusive: 30 and 3600 pass, 29 and 3601 do not.
TEST(ConfirmWindow, ThirtySecondsToOneHour) {
  struct Case {
    std::int64_t seconds;
    bool ok;
  } cases[] = {{29, false}, {30, true}, {3600, true}, {3601, false}, {-30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto w = ha::confirmWindow(c.seconds);
    EXPECT_EQ(w.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error().text(), "confirmation window must be 30 to 3600 seconds");
    }
  }
}

}  // namespace
