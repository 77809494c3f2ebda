#include "common/receive_or.h"

#include <gtest/gtest.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>

namespace drovik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both operations complete before the task resumes, the other one first: an
// item the receive took is still handed back. The test thread runs the
// io_context itself, so the order of the two completions is set here.
TEST(ReceiveOr, ItemTakenWhileAnotherChannelWinsIsKept) {
  asio::io_context io;
  auto items = make_channel<int>(0);
  auto stops = make_channel<bool>(0);
  std::optional<RaceOutcome<int>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto stopped = stops.second.async_receive(asio::bind_executor(executor, asio::deferred));
        outcome = co_await receive_or(items.second, std::move(stopped));
      },
      asio::detached);
  io.poll();  // both receives parked
  ASSERT_FALSE(outcome);
  ASSERT_EQ(TrySendStatus::Sent, stops.first.try_send(true).status);
  ASSERT_EQ(TrySendStatus::Sent, items.first.try_send(7).status);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->other_done);
  ASSERT_TRUE(outcome->received);
  EXPECT_EQ(std::optional<int>(7), *outcome->received);
}

// A clock that moves only when the test moves it. The run time is told to
// wait for nothing, so it looks at the timer on each of its turns: the timer
// expires at the first turn after the move, however busy the machine is.
struct StepClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<StepClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration by) { ticks += by.count(); }
  inline static std::atomic<rep> ticks{0};
};
struct LookEveryTurn {
  static StepClock::duration to_wait_duration(const StepClock::duration&) { return {}; }
  static StepClock::duration to_wait_duration(const StepClock::time_point&) { return {}; }
};
using StepTimer = asio::basic_waitable_timer<StepClock, LookEveryTurn>;

// The timer's completion is queued first: the item arrives from a handler
// that runs after the run time collected the expired timer.
TEST(ReceiveOr, ItemArrivingAsTheTimerExpiresIsKept) {
  asio::io_context io;
  auto items = make_channel<int>(0);
  std::optional<RaceOutcome<int>> outcome;
  StepTimer timer(io, StepClock::now() + 20ms);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto expiry = timer.async_wait(asio::deferred);
        outcome = co_await receive_or(items.second, std::move(expiry));
      },
      asio::detached);
  io.poll();
  ASSERT_FALSE(outcome);
  StepClock::advance(20ms);
  asio::post(io, [&] { items.first.try_send(7); });
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->other_done);
  ASSERT_TRUE(outcome->received);
  EXPECT_EQ(std::optional<int>(7), *outcome->received);
}

TEST(ReceiveOr, EachSideAlone) {
  asio::io_context io;
  auto items = make_channel<int>(0);
  auto stops = make_channel<bool>(0);
  std::optional<RaceOutcome<int>> outcome;
  auto race = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto stopped = stops.second.async_receive(asio::bind_executor(executor, asio::deferred));
    outcome = co_await receive_or(items.second, std::move(stopped));
  };
  // The other side alone: nothing received.
  asio::co_spawn(io, race(), asio::detached);
  io.poll();
  stops.first.try_send(true);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->other_done);
  EXPECT_FALSE(outcome->received);
  // A closed channel: received, with nothing in it.
  outcome.reset();
  io.restart();
  asio::co_spawn(io, race(), asio::detached);
  io.poll();
  items.first.close();
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->other_done);
  ASSERT_TRUE(outcome->received);
  EXPECT_FALSE(*outcome->received);
}

}  // namespace
}  // namespace drovik
