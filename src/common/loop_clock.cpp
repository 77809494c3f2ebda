#include "common/loop_clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace drovik {
namespace asio = boost::asio;

namespace {

class SteadyLoopClock final : public LoopClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep(Duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() {
  static const auto clock = std::make_shared<SteadyLoopClock>();
  return clock;
}

// A parked sleep: its timer never expires by itself; `advance` expires it on
// the timer's own executor once simulated time has reached `until`.
struct ManualLoopClock::Sleeper {
  LoopClock::Instant until;
  asio::steady_timer timer;

  Sleeper(asio::any_io_executor executor, LoopClock::Instant until)
      : until(until), timer(std::move(executor), asio::steady_timer::time_point::max()) {}
};

ManualLoopClock::ManualLoopClock(Instant start) : now_(start) {}

LoopClock::Instant ManualLoopClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualLoopClock::sleep(Duration duration) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    if (auto_advance_) {
      now_ += std::max(duration, Duration::zero());
    } else if (duration > Duration::zero()) {
      sleeper = std::make_shared<Sleeper>(executor, now_ + duration);
      sleepers_.push_back(sleeper);
    }
  }
  if (!sleeper) {
    // Let other tasks on the executor run, as a real sleep would.
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  boost::system::error_code ec;
  co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken by `advance`, or the coroutine's executor is shutting down: either
  // way the sleep is over; remove it in case `advance` did not.
  std::lock_guard lock(mutex_);
  std::erase(sleepers_, sleeper);
}

void ManualLoopClock::advance(Duration duration) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += std::max(duration, Duration::zero());
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const auto& s) { return s->until > now_; });
    due.assign(split, sleepers_.end());
    sleepers_.erase(split, sleepers_.end());
  }
  for (auto& sleeper : due) {
    // Timers are not thread-safe: expire it on the sleeper's own executor.
    // Expiring rather than cancelling also ends a wait that starts later.
    asio::post(sleeper->timer.get_executor(),
               [sleeper] { sleeper->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
}

void ManualLoopClock::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
}

std::size_t ManualLoopClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace drovik
