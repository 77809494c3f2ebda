#include "main/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/capstash_rpc/blocking_lane.h"
#include "client/grpc/client.h"
#include "client/grpc/transport.h"
#include "common/outside_calls.h"
#include "log/console_logger.h"
#include "support/eventually.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"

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
    // Only a call that never ends meets the limit on calls still running.
    auto runtime = Runtime::create(2, testing::kPatience);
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
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

// A gRPC session dropped with its run time while a block it submitted waits
// for the node's verdict: the call ends (its end is posted to the run time)
// before the run time's context goes.
TEST(Runtime, EndsAGrpcCallStillOpenWhenItEnds) {
  namespace asio = boost::asio;
  using ::protowire::VecnodMessage;
  testing::FakeGrpcNode node;
  node.set_responder([](const VecnodMessage&) { return std::vector<testing::NodeReply>{}; });
  {
    auto runtime = Runtime::create(4, testing::kPatience);
    ASSERT_TRUE(runtime);
    auto strand = asio::make_strand((*runtime)->context());
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
          client::grpc::GrpcClientOptions options;
          options.stream.connect_timeout = testing::kPatience;
          auto client = co_await client::grpc::connect_grpc_client(node.url(), "vecnod:qpay",
                                                                   counter, false, false, options);
          if (!client) co_return;
          auto sender = (*client)->submit_sender();
          pow::MiningBlock found =
              pow::Template{pow::block_with_header(testing::vector_header_h1()), false};
          co_await sender.async_send(std::move(found));
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_TRUE(node.wait_for([](const VecnodMessage& m) { return m.has_submit_block_request(); },
                              testing::kPatience));
  }
  EXPECT_EQ(0, client::grpc::live_node_calls());
}

// A call still running after the limit may post into the run time's context
// or touch what its task owns: the process ends with an ERROR line instead of
// destroying them under the call (the context went regardless).
TEST(RuntimeDeathTest, CallStillRunningAfterTheLimitEndsTheProcessWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*start_call)();  // one that never ends
  };
  const Case cases[] = {
      {"cancellable", [] { (void)OutsideCalls::process().begin_cancellable([] {}); }},
      {"blocking", [] { OutsideCalls::process().begin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          log::ConsoleLogger logger;
          log::testing::replace_logger(&logger, log::Level::Info);
          auto runtime = Runtime::create(2, 50ms);
          if (runtime) {
            c.start_call();
            runtime->reset();
          }
        },
        ::testing::ExitedWithCode(1),
        "\\[ERROR\\] Node calls still running 0.05 s after shutdown began; exiting without them");
  }
}

}  // namespace
}  // namespace drovik::startup
