// When a kept-alive connection that has just answered reads its socket again.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ha::http {

// Read at once, and the client has rarely had the time to send its next
// request: the read finds an empty socket, a system call for nothing, and the
// connection then waits for the event loop to report it readable. Letting the
// loop's other ready work (other connections' requests) run first gives the
// client that time, and the one read finds the request. With nothing else
// ready, though, waiting a turn costs a turn of the loop for nothing; so each
// turn that was waited in vain stops the waiting for twice as many answers as
// the last time (up to kMaxSkipped), and one that paid starts it again.
// One per listener: its connections share the loop.
class ReadPacing {
 public:
  // Whether the next read after an answer waits its turn.
  bool waitTurn() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  // The read after the turn found the next request.
  void paid() { backoff_ = 0; }
  // The read after the turn found the socket empty still.
  void wasted() {
    backoff_ = std::clamp<std::uint32_t>(backoff_ * 2, 1, kMaxSkipped);
    skip_ = backoff_;
  }

 private:
  static constexpr std::uint32_t kMaxSkipped = 1024;
  std::uint32_t backoff_ = 0;
  std::uint32_t skip_ = 0;
};

}  // namespace ha::http
