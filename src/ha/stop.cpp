/*
 * Passes stop and reload requests to a single action slot per source, running the action on the
 * calling thread with the source's mutex held. A stop latches; reloads can repeat.
 */
#include "ha/stop.h"

namespace ha {

bool StopToken::stopRequested() const { return source_ != nullptr && source_->stopRequested(); }

std::string StopToken::reason() const { return source_ != nullptr ? source_->reason() : std::string(); }

void StopSource::requestStop(std::string reason) {
  std::lock_guard lock(mutex_);
  // The first reason wins: requests "a" then "b" leave "a" and run the action once.
  if (stopped_) return;
  stopped_ = true;
  reason_ = std::move(reason);
  if (action_) action_();
}

std::string StopSource::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

bool StopSource::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

StopCallback::StopCallback(StopToken token, std::function<void()> action) : source_(token.source_) {
  if (source_ == nullptr) return;
  std::lock_guard lock(source_->mutex_);
  // A late registration runs at once, since later requests return early.
  if (source_->stopped_) {
    action();
    return;
  }
  source_->action_ = std::move(action);
}

StopCallback::~StopCallback() {
  if (source_ == nullptr) return;
  // Waits for an action running on another thread before clearing it.
  std::lock_guard lock(source_->mutex_);
  source_->action_ = nullptr;
}

void ReloadSource::requestReload() {
  std::lock_guard lock(mutex_);
  if (action_) action_();
  else pending_ = true;
}

ReloadCallback::ReloadCallback(ReloadToken token, std::function<void()> action) : source_(token.source_) {
  if (source_ == nullptr) return;
  std::lock_guard lock(source_->mutex_);
  source_->action_ = std::move(action);
  // Three requests made with no action registered collapse into one call here.
  if (source_->pending_) {
    source_->pending_ = false;
    source_->action_();
  }
}

ReloadCallback::~ReloadCallback() {
  if (source_ == nullptr) return;
  std::lock_guard lock(source_->mutex_);
  source_->action_ = nullptr;
}

}  // namespace ha
