// A one-shot stop request that another thread (the signal watcher) raises and
// the daemon's event loop reacts to, and the repeatable reload request beside it. std::stop_token would do, but the libc++
// that FreeBSD's base system ships keeps it behind an experimental flag.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace ha {

class StopSource;

// A view of a StopSource; a default-constructed token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stopRequested() const;
  // What the stop was asked for with ("" when nothing was said).
  std::string reason() const;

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
  // Later requests are absorbed: the registered action runs at most once, and
  // the first request's reason is the one kept.
  void requestStop(std::string reason = {});
  bool stopRequested() const;
  std::string reason() const;

 private:
  friend class StopCallback;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::string reason_;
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

class ReloadSource;

// A view of a ReloadSource; a default-constructed token never asks for a reload.
class ReloadToken {
 public:
  ReloadToken() = default;

 private:
  friend class ReloadSource;
  friend class ReloadCallback;
  explicit ReloadToken(ReloadSource* source) : source_(source) {}
  ReloadSource* source_ = nullptr;
};

// Every request runs the registered action; requests made while none is
// registered (the daemon is still starting) run it once when it registers.
class ReloadSource {
 public:
  ReloadSource() = default;
  ReloadSource(const ReloadSource&) = delete;
  ReloadSource& operator=(const ReloadSource&) = delete;

  ReloadToken token() { return ReloadToken(this); }
  void requestReload();

 private:
  friend class ReloadCallback;
  std::mutex mutex_;
  std::function<void()> action_;
  bool pending_ = false;
};

// Runs `action` on every reload request while it lives, on the requesting
// thread and under the source's lock, like StopCallback.
class ReloadCallback {
 public:
  ReloadCallback(ReloadToken token, std::function<void()> action);
  ~ReloadCallback();
  ReloadCallback(const ReloadCallback&) = delete;
  ReloadCallback& operator=(const ReloadCallback&) = delete;

 private:
  ReloadSource* source_;
};

}  // namespace ha
