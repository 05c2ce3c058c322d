#include "ha/ratelimit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const ha::RateLimit::TimePoint t0 = ha::RateLimit::TimePoint{} + 1000s;

// One bucket of 10 units refilled at 4 a second, walked through a timeline.
TEST(RateLimit, BurstThenRateThenCountOfWhatWasRefused) {
  ha::RateLimit limit(10, 4);
  struct Step {
    const char* what;
    std::chrono::nanoseconds at;
    std::uint64_t cost;
    bool admitted;
  } steps[] = {
      {"a full bucket takes the whole burst", 0s, 10, true},
      {"then nothing", 0s, 1, false},
      {"a quarter second later one unit", 250ms, 1, true},
      {"but not two", 250ms, 1, false},
      {"a clock that goes back adds nothing", 100ms, 1, false},
      {"two units need half a second", 750ms, 2, true},
      {"a cost over the burst never fits, however long the wait", 3600s, 11, false},
      {"a long idle spell fills the bucket to its burst, no further", 3600s, 10, true},
      {"and it is empty again", 3600s, 1, false},
      {"fractions of a unit add up", 3600s + 125ms, 1, false},
      {"to a whole one", 3600s + 250ms, 1, true},
  };
  std::uint64_t refused = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(limit.admit(t0 + s.at, s.cost), s.admitted);
    if (!s.admitted) ++refused;
  }
  EXPECT_EQ(limit.takeDropped(), refused);
  EXPECT_EQ(limit.takeDropped(), 0u);
}

// The first call only starts the clock: a bucket made long before its first
// use is full, not overfull.
TEST(RateLimit, StartsFullAndUnitCostIsTheDefault) {
  ha::RateLimit limit(3, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.admit(t0 + 100s));
  EXPECT_FALSE(limit.admit(t0 + 100s));
  EXPECT_TRUE(limit.admit(t0 + 101s));
  EXPECT_EQ(limit.takeDropped(), 1u);
}

// Bounds at the edges of the arithmetic do not wrap.
TEST(RateLimit, ExtremeSettingsDoNotOverflow) {
  ha::RateLimit fast(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
  EXPECT_TRUE(fast.admit(t0, std::uint64_t{1} << 32));
  EXPECT_FALSE(fast.admit(t0, 1));
  EXPECT_TRUE(fast.admit(t0 + 1s, std::uint64_t{1} << 32));
  EXPECT_TRUE(fast.admit(t0 + 24h * 365 * 100, std::uint64_t{1} << 32));
  ha::RateLimit none(0, 0);
  EXPECT_FALSE(none.admit(t0 + 1h));
  EXPECT_EQ(none.takeDropped(), 1u);
}

}  // namespace
