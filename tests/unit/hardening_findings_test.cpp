// Inputs the fuzzers found mishandled, kept so the faults stay fixed.
#include <gtest/gtest.h>

#include <chrono>

#include "ha/types.h"

namespace {

using namespace std::chrono;

// RFC 3339 puts no bound on the digits of the fraction; a peer or a nonce
// file writing more than nanoseconds must still be read, to the same second.
TEST(HardeningFindings, TimestampsWithLongFractions) {
  struct Case {
    const char* text;
    sys_seconds instant;
  };
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
  const Case cases[] = {
      {"2025-03-01T16:05:09.1234567189+02:00", base},
      {"2025-03-01T14:05:09.99999999999999999999Z", base},
      {"2025-03-01T14:05:09.0000000001Z", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ha::parseTime(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(floor<seconds>(*t), c.instant);
  }
  // The nanoseconds that fit are kept, the rest dropped without rounding up.
  auto t = ha::parseTime("2025-03-01T14:05:09.9999999999Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->time_since_epoch() - floor<seconds>(*t).time_since_epoch(), nanoseconds{999999999});
}

}  // namespace
