#include "main/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/capstash_rpc/blocking_lane.h"

namespace drovik::startup {
namespace {

using namespace std::chrono_literals;

// A node request still running when the program ends posts its result into
// the run time: the run time must wait for it instead of going first (the
// request's thread then wrote into a freed io_context at exit).
TEST(Runtime, OutlivesANodeRequestStillRunningWhenItEnds) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    boost::asio::co_spawn(
        (*runtime)->context(),
        [&]() -> boost::asio::awaitable<void> {
          auto lane = capstash::BlockingLane::create();
          if (!lane) co_return;
          std::function<int()> call = [&] {
            started = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
            return 1;
          };
          co_await (*lane)->run<int>(std::move(call));
        },
        boost::asio::detached);
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace drovik::startup
