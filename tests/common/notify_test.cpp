/*
 * Checks on one thread that a wait counts from begin_wait(), not from its co_await, and that
 * repeated shutdown requests keep the first exit code and complete a wait begun earlier.
 */
#include "common/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/shutdown.h"

namespace drovik {
namespace {

namespace asio = boost::asio;

TEST(Notify, WaitBegunBeforeCompletesEvenWhenAwaitedAfter) {
  Notify notify;
  auto early = notify.begin_wait();
  notify.notify_all();
  auto late = notify.begin_wait();
  EXPECT_TRUE(early.notified());
  EXPECT_FALSE(late.notified());

  asio::io_context io;
  bool early_done = false, late_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await early.wait();
        early_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await late.wait();
        late_done = true;
      },
      asio::detached);
  // poll: everything ready runs, however slow the machine; nothing waits on time.
  io.poll();
  EXPECT_TRUE(early_done);
  EXPECT_FALSE(late_done);
  notify.notify_all();
  // A poll() that runs out of work leaves the context stopped, and a stopped context runs nothing
  // until restart().
  io.restart();
  io.poll();
  EXPECT_TRUE(late_done);
}

TEST(ShutdownSignal, FirstRequestWinsAndWakesWaiters) {
  ShutdownSignal signal;
  auto wait = signal.shutdown_waiter();
  int order = 0, line_at = -1;
  // The result tells whether a shutdown had already begun: false here, true for the second call,
  // whose code 0 does not replace 1.
  EXPECT_FALSE(signal.begin_shutdown(1, [&] { line_at = order++; }));
  EXPECT_TRUE(signal.begin_shutdown(0));
  EXPECT_EQ(line_at, 0);
  EXPECT_TRUE(signal.is_shutting_down());
  EXPECT_EQ(signal.exit_code(), 1);
  EXPECT_TRUE(wait.notified());
}

}  // namespace
}  // namespace drovik
