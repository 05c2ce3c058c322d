// A rotation running beside the readers under test: the identity in a
// directory rotated over and over on a thread of its own, as fast as it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "ha/cert/identity.h"

namespace rotator {

class Rotator {
 public:
  explicit Rotator(std::string dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  ~Rotator() {
    stop_ = true;
    thread_.join();
  }
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  int rotations() const { return rotations_; }
  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void run() {
    while (!stop_) {
      auto r = ha::initIdentity(dir_, "127.0.0.1", "node-a", std::chrono::seconds(0), std::chrono::system_clock::now());
      if (!r) {
        std::lock_guard lock(mu_);
        failure_ = r.error().text();
        return;
      }
      ++rotations_;
    }
  }

  std::string dir_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> rotations_ = 0;
  mutable std::mutex mu_;
  std::string failure_;
  std::thread thread_;
};

// Calls `read` (which returns an error text, empty when the read was sound)
// while `rotator` works, until it has rotated `rounds` times or `limit` has
// passed: a reader that takes no lock is caught within about 200 rotations.
// The short pause between reads leaves a rotation the gaps that separate runs
// of a command would. The first unsound read's text, or "".
template <class Read>
std::string readWhileRotating(const Rotator& rotator, Read read, int rounds = 300,
                              std::chrono::seconds limit = std::chrono::seconds(8)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (rotator.rotations() < rounds && std::chrono::steady_clock::now() < until) {
    if (std::string why = read(); !why.empty()) return why;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return "";
}

}  // namespace rotator
