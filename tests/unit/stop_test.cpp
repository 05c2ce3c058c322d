#include "ha/stop.h"

#include <gtest/gtest.h>

namespace {

TEST(Stop, TheFirstRequestAndItsReasonWin) {
  ha::StopSource source;
  int ran = 0;
  ha::StopCallback callback(source.token(), [&] { ++ran; });
  source.requestStop("SIGTERM");
  source.requestStop("SIGINT");
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(source.token().reason(), "SIGTERM");
  EXPECT_EQ(ha::StopToken{}.reason(), "");
}

// A reload asked for while the daemon is still starting is not lost: it runs
// once the daemon can take it; later ones run one each.
TEST(Stop, ReloadRequestsBeforeRegistrationRunOnceAtIt) {
  ha::ReloadSource source;
  source.requestReload();
  source.requestReload();
  int ran = 0;
  {
    ha::ReloadCallback callback(source.token(), [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    source.requestReload();
    source.requestReload();
    EXPECT_EQ(ran, 3);
  }
  source.requestReload();
  EXPECT_EQ(ran, 3);
  ha::ReloadCallback none(ha::ReloadToken{}, [&] { ++ran; });
  EXPECT_EQ(ran, 3);
}

}  // namespace
