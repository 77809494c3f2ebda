#include "common/outside_calls.h"

namespace drovik {

OutsideCalls& OutsideCalls::process() {
  static OutsideCalls calls;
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
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace drovik
