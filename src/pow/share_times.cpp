#include "pow/share_times.h"

#include <algorithm>
#include <thread>

#include "log/task_failure.h"

namespace drovik::pow {

void ShareTimes::record(Clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (times_.size() >= kMaxEntries) {
    times_.erase(times_.begin(), times_.begin() + kMaxEntries / 2);
  }
  times_.push_back(when);
}

void ShareTimes::prune(Clock::time_point now) {
  const Clock::time_point cutoff = now - kMaxAge;
  std::lock_guard lock(mutex_);
  std::erase_if(times_, [cutoff](Clock::time_point t) { return t < cutoff; });
}

size_t ShareTimes::size() const {
  std::lock_guard lock(mutex_);
  return times_.size();
}

std::shared_ptr<ShareTimes> recent_share_times() {
  static const std::shared_ptr<ShareTimes> instance = [] {
    auto times = std::make_shared<ShareTimes>();
    // Detached: it sleeps most of the time and owns nothing that needs an
    // orderly end; the process exit stops it.
    std::thread(prune_share_times, times).detach();
    return times;
  }();
  return instance;
}

void record_share_time() {
  recent_share_times()->record(ShareTimes::Clock::now());
}

void prune_share_times(std::shared_ptr<ShareTimes> times) {
  try {
    for (;;) {
      std::this_thread::sleep_for(ShareTimes::kMaxAge);
      times->prune(ShareTimes::Clock::now());
    }
  } catch (...) {
    // Told once; without pruning the list still stays within kMaxEntries.
    log::report_task_failure("drovik::pow", "Share time pruning", std::current_exception());
  }
}

}  // namespace drovik::pow
