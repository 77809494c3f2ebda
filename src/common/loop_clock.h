// The clock that long-running client loops read and sleep on. Production code
// uses the steady clock; tests pass a `ManualLoopClock` so that schedules,
// pauses and time-outs of hours run on simulated time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace drovik {

class LoopClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~LoopClock() = default;
  virtual Instant now() const = 0;
  // Suspends the calling coroutine for `duration` of this clock's time.
  virtual boost::asio::awaitable<void> sleep(Duration duration) = 0;
};

// The process's steady clock; shared, never null.
std::shared_ptr<LoopClock> steady_loop_clock();

// Simulated time. A sleep parks its coroutine until `advance` moves the clock
// to or past its end; in auto-advance mode a sleep instead moves the clock
// itself and only yields, so a loop runs through simulated hours at once.
// `advance`, `now` and `sleepers` may be called from any thread; a sleeping
// coroutine's executor must be serialised (one thread or a strand).
class ManualLoopClock final : public LoopClock {
 public:
  explicit ManualLoopClock(Instant start = Instant{} + std::chrono::hours(1));

  Instant now() const override;
  boost::asio::awaitable<void> sleep(Duration duration) override;

  void advance(Duration duration);
  void set_auto_advance(bool on);
  // Coroutines parked in `sleep` right now.
  std::size_t sleepers() const;

 private:
  struct Sleeper;

  mutable std::mutex mutex_;
  Instant now_;
  bool auto_advance_ = false;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace drovik
