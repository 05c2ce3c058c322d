/*
 * Checks how ha::Error builds its text and what survives wrapping: the outer text is the prefix
 * followed by the inner text, while the cause, the not-found property and attached facts stay
 * reachable from the outermost error.
 */
#include "ha/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  ha::Error inner = ha::Error::fromErrno("open", "/etc/x.json", ENOENT);
  EXPECT_EQ(inner.text(), "open /etc/x.json: no such file or directory");
  ha::Error outer = ha::Error::wrap("cannot read HA configuration: ", inner);
  EXPECT_EQ(outer.text(), "cannot read HA configuration: open /etc/x.json: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  EXPECT_TRUE(outer.isNotFound());
  EXPECT_FALSE(ha::Error("plain").isNotFound());
}

TEST(Error, FactsSurviveWrappingAndAreFoundByType) {
  struct Mismatch {
    std::string presented;
  };
  ha::Error inner("refused");
  inner.attach(Mismatch{"sha256:aa"});
  // Two wraps lie between the fact and the error that is asked, so a lookup reaching one layer
  // down would fail. A type that was not attached gives null.
  const ha::Error outer = ha::Error::wrap("GET https://x/v1/state: ", ha::Error::wrap("peer: ", inner));
  EXPECT_EQ(outer.text(), "GET https://x/v1/state: peer: refused");
  ASSERT_NE(outer.fact<Mismatch>(), nullptr);
  EXPECT_EQ(outer.fact<Mismatch>()->presented, "sha256:aa");
  EXPECT_EQ(outer.fact<int>(), nullptr);
  EXPECT_EQ(ha::Error("plain").fact<Mismatch>(), nullptr);
}

}  // namespace
