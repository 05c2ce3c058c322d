// Deadlines carried from a command into every network exchange and helper run.
#pragma once

#include <chrono>

namespace ha {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline deadlineAfter(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }
// The earlier of a caller's deadline and a limit of one's own.
inline Deadline boundedBy(Deadline caller, std::chrono::steady_clock::duration own) {
  Deadline mine = deadlineAfter(own);
  return caller < mine ? caller : mine;
}

}  // namespace ha
