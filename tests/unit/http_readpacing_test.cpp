/*
 * Drives ReadPacing through runs of wasted and paid turns and counts how many reads go ahead
 * between two waits.
 */
#include "ha/readpacing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// How many answers in a row read at once before the next one waits its turn.
int readsAtOnce(ha::http::ReadPacing& pacing) {
  // The call that returns true ends the loop and is spent without being counted.
  int n = 0;
  while (!pacing.waitTurn()) ++n;
  return n;
}

TEST(ReadPacing, WastedTurnsBackOffDoublingToTheCapAndOnePaidTurnStartsOver) {
  ha::http::ReadPacing pacing;
  EXPECT_TRUE(pacing.waitTurn()) << "a listener starts out waiting its turn";
  EXPECT_TRUE(pacing.waitTurn()) << "and keeps to it until a turn is wasted";

  std::string seen;
  for (int wasted = 0; wasted < 13; ++wasted) {
    pacing.wasted();
    seen += std::to_string(readsAtOnce(pacing)) + " ";
  }
  // Ten doublings lead from 1 to 1024; the last two rounds show the cap holding.
  EXPECT_EQ(seen, "1 2 4 8 16 32 64 128 256 512 1024 1024 1024 ");

  pacing.paid();
  pacing.wasted();
  EXPECT_EQ(readsAtOnce(pacing), 1) << "a paid turn forgets the earlier waste";
  pacing.paid();
  EXPECT_TRUE(pacing.waitTurn());
  EXPECT_TRUE(pacing.waitTurn());
}

}  // namespace
