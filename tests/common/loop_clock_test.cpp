/*
 * Runs sleeping coroutines on an io_context and checks when they go on. A manual clock moves by
 * advance() or, with auto-advance, by the sleeps themselves; the steady one follows real time.
 * run_for() returns once no work is left, so kPatience only bounds a hang.
 */
#include "common/loop_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "support/patience.h"

namespace drovik {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ManualLoopClock, SleepEndsOnlyWhenAdvancedPastItsEnd) {
  ManualLoopClock clock;
  const auto start = clock.now();
  asio::io_context io;
  std::atomic<bool> woke{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(5s);
        woke = true;
      },
      asio::detached);
  std::thread runner([&] { io.run_for(testing::kPatience); });  // ends with the sleeper
  while (clock.sleepers() == 0) std::this_thread::yield();
  // Advancing before the sleeper is registered would put its end at 9s, and the 1s step below
  // would not reach it.
  clock.advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  runner.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 5s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualLoopClock, AutoAdvanceRunsSimulatedHoursAtOnce) {
  ManualLoopClock clock;
  clock.set_auto_advance(true);
  const auto start = clock.now();
  asio::io_context io;
  int passes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (clock.now() - start < 2h) {
          co_await clock.sleep(5ms);
          ++passes;
        }
      },
      asio::detached);
  io.run_for(testing::kPatience);  // ends with the task
  // Two hours are 7200s at 200 sleeps of 5ms each second: 1,440,000 passes, the last begun at 2h
  // less 5ms.
  EXPECT_EQ(passes, 2 * 3600 * 200);
}

TEST(SteadyLoopClock, SleepsOnRealTime) {
  auto clock = steady_loop_clock();
  asio::io_context io;
  const auto before = clock->now();
  asio::co_spawn(io, clock->sleep(10ms), asio::detached);
  io.run_for(testing::kPatience);  // ends with the sleep
  EXPECT_GE(clock->now() - before, 10ms);
}

}  // namespace
}  // namespace drovik
