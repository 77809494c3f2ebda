// Moments at which shares were recently submitted to or accepted by a pool.
// A background thread forgets moments older than 10 seconds. Nothing reads
// the contents; the list only has to stay short, also while a pool's tiny
// difficulty makes shares come faster than the pruning clears them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace drovik::pow {

// A list of monotonic instants behind one mutex. Thread-safe.
class ShareTimes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxAge{10};
  static constexpr size_t kMaxEntries = 16384;

  // At kMaxEntries the older half is dropped first, so the list never holds
  // more than kMaxEntries instants.
  void record(Clock::time_point when);
  // Removes every instant earlier than now - kMaxAge, keeping the order; an
  // instant exactly kMaxAge old stays. Compacts in place without allocating.
  void prune(Clock::time_point now);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// The process-wide list; the first call creates it and starts the detached
// pruning thread, which runs until the process ends.
std::shared_ptr<ShareTimes> recent_share_times();

// Appends the current instant to the process-wide list.
void record_share_time();

// Body of the pruning thread: every 10 seconds, prune. Returns only when
// an exception stops it (logged at ERROR).
void prune_share_times(std::shared_ptr<ShareTimes> times);

}  // namespace drovik::pow
