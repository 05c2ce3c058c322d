// A one-shot stop request that another thread (the signal watcher) raises and
// the daemon's event loop reacts to. std::stop_token would do, but the libc++
// that FreeBSD's base system ships keeps it behind an experimental flag.
#pragma once

#include <functional>
#include <mutex>

namespace ha {

class StopSource;

// A view of a StopSource; a default-constructed token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stopRequested() const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(StopSource* source) : source_(source) {}
  StopSource* source_ = nullptr;
};

class StopSource {
 public:
  StopSource() = default;
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  StopToken token() { return StopToken(this); }
  // Later requests are absorbed: the registered action runs at most once.
  void requestStop();
  bool stopRequested() const;

 private:
  friend class StopCallback;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> action_;
};

// Runs `action` once when the token's source is stopped (at once if it already
// was), on the thread that stops it. The action runs under the source's lock,
// so it must be short and must not touch the source; the destructor therefore
// never returns while the action is still running.
class StopCallback {
 public:
  StopCallback(StopToken token, std::function<void()> action);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  StopSource* source_;
};

}  // namespace ha
