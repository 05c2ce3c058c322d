/*
 * Keeps the bucket's level in billionths of a unit: admit first credits the time since the last
 * call, then either takes the whole cost or counts a refusal.
 */
#include "ha/ratelimit.h"

#include <algorithm>
#include <utility>

namespace ha {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxUnits = std::uint64_t{1} << 32;

}  // namespace

RateLimit::RateLimit(std::uint64_t burst, std::uint64_t perSecond)
    : capacity_(std::min(burst, kMaxUnits) * kNanosPerSecond),
      perSecond_(std::clamp<std::uint64_t>(perSecond, 1, kMaxUnits)),
      level_(capacity_) {}

void RateLimit::refill(TimePoint now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    return;
  }
  // A time that is not later leaves last_ alone, so no stretch is credited twice.
  if (now <= last_) return;
  auto elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
  last_ = now;
  // Capped before the product, which then stays below 2^62.
  std::uint64_t untilFull = (capacity_ - level_) / perSecond_ + 1;
  level_ = std::min(capacity_, level_ + std::min(elapsed, untilFull) * perSecond_);
}

bool RateLimit::admit(TimePoint now, std::uint64_t cost) {
  refill(now);
  // The first test also keeps the product from overflowing: past it, cost times 10^9 is at most
  // capacity_.
  if (cost > capacity_ / kNanosPerSecond || cost * kNanosPerSecond > level_) {
    ++dropped_;
    return false;
  }
  level_ -= cost * kNanosPerSecond;
  return true;
}

std::uint64_t RateLimit::takeDropped() { return std::exchange(dropped_, 0); }

}  // namespace ha
