#include "ha/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
