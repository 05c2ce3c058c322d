// The one source of the current time. The front end passes the system clock
// down; tests pass a fixed one, so that windows and validity edges are tested
// at exact instants instead of by sleeping or forging timestamps. A caller
// reads it once per request, so that every check of that request sees one instant.
#pragma once

#include <chrono>
#include <functional>

namespace ha {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

inline Clock fixedClock(TimePoint t) {
  return [t] { return t; };
}

}  // namespace ha
