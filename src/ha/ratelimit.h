// A token bucket for things that a remote party or a taken-over process can
// make happen at will (audit events, log lines): a burst after a quiet spell
// goes through whole, a steady flood is cut to a fixed rate, and what is
// refused is counted so that the next line that goes through can say so.
#pragma once

#include <chrono>
#include <cstdint>

namespace ha {

class RateLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Holds up to `burst` units (full at first) and gains `perSecond` a second.
  // A burst is taken as at most 2^32 units, a rate as 1 to 2^32 a second.
  RateLimit(std::uint64_t burst, std::uint64_t perSecond);

  // True, and `cost` units taken, when they are there at `now`; else false,
  // nothing taken, and the refusal counted. A cost over the burst never fits.
  bool admit(TimePoint now, std::uint64_t cost = 1);

  // Refusals since the last call; the count starts again from zero.
  std::uint64_t takeDropped();

 private:
  void refill(TimePoint now);

  // Units are kept in billionths, so that each nanosecond adds a whole number.
  std::uint64_t capacity_;
  std::uint64_t perSecond_;
  std::uint64_t level_;
  TimePoint last_{};
  bool started_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace ha
