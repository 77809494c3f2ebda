#include "common/outside_calls.h"

#include <vector>

namespace drovik {

OutsideCalls& OutsideCalls::process() {
  // Never destroyed: a call's end may still come on a thread of its own while
  // the process exits and runs the destructors of statics.
  static OutsideCalls& calls = *new OutsideCalls;
  return calls;
}

void OutsideCalls::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void OutsideCalls::end() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

bool OutsideCalls::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (running_ == 0) return true;
  ++idle_waiters_;
  const bool idle = idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  --idle_waiters_;
  return idle;
}

bool OutsideCalls::idle_awaited() {
  std::lock_guard lock(mutex_);
  return idle_waiters_ > 0;
}

std::uint64_t OutsideCalls::begin_cancellable(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  const auto id = ++last_id_;
  cancellable_.emplace(id, std::move(cancel));
  return id;
}

void OutsideCalls::end_cancellable(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  cancellable_.erase(id);
  if (cancellable_.empty()) idle_.notify_all();
}

bool OutsideCalls::cancel_all(std::chrono::milliseconds limit) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, cancel] : cancellable_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();  // outside the lock: one may end its call at once
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return cancellable_.empty(); });
}

}  // namespace drovik
