// The client loop with the real stratum client and real CPU workers against
// the fake pool, on a run time of several threads as the program runs it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "client/stratum/client.h"
#include "main/client_loop.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/fake_pool.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;
using drovik::test::CapstashPoolJob;
using drovik::test::FakePool;
using drovik::test::FakePoolScript;
using namespace std::chrono_literals;

asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> connect_capstash(
    std::string host_port, std::shared_ptr<std::atomic<std::uint16_t>> counter,
    stratum::StratumTiming timing) {
  stratum::StratumConnectOptions options;
  options.server = std::move(host_port) + "/rig1";
  options.address = "cap:addr";
  options.algorithm = pow::Algorithm::Capstash;
  options.job_number = std::move(counter);
  options.max_attempts = 1;
  options.timing = std::move(timing);
  auto connected = co_await stratum::connect_stratum(std::move(options));
  if (!connected) co_return std::move(connected).error();
  co_return std::unique_ptr<client::MiningClient>(std::move(*connected));
}

// One loop against `pool` on four threads; the destructor shuts it down and
// expects it to end.
class LoopOnPool {
 public:
  explicit LoopOnPool(const FakePool& pool, stratum::StratumTiming timing = {}) {
    ClientLoopConfig config;
    config.options = &options_;
    config.shutdown = shutdown_;
    config.template_counter = std::make_shared<std::atomic<std::uint16_t>>(0);
    config.connect = [host_port = pool.host_port(), timing](const cli::CliOptions&, auto counter) {
      return connect_capstash(host_port, std::move(counter), timing);
    };
    config.algorithm = pow::Algorithm::Capstash;
    config.cpu_workers = 1;
    config.benchmark_flag = &benchmark_;
    config.reconnect_wait = 20ms;
    done_ = asio::co_spawn(threads_, run_client_loop(std::move(config)), asio::use_future);
  }
  ~LoopOnPool() {
    shutdown_->begin_shutdown();
    EXPECT_EQ(std::future_status::ready, done_.wait_for(testing::kPatience));
    threads_.join();
  }
  LoopOnPool(const LoopOnPool&) = delete;
  LoopOnPool& operator=(const LoopOnPool&) = delete;

 private:
  cli::CliOptions options_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::atomic<bool> benchmark_{false};
  asio::thread_pool threads_{4};
  std::future<void> done_;
};

std::size_t count(const testing::CaptureLogger& logger, std::string_view text) {
  const auto lines = logger.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& l) { return l.message.find(text) == 0; }));
}

// A pool that refuses the worker: every session ends at the refusal and the
// loop reconnects, several times, then shuts down cleanly.
TEST(ClientLoopSession, RefusedWorkerReconnectsAndShutsDownCleanly) {
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;
  FakePoolScript script;
  script.authorize_result = false;
  FakePool pool(script);
  CapstashPoolJob job;
  pool.register_capstash(job);
  {
    LoopOnPool loop(pool);
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() >= 4; }));
  }
  EXPECT_GE(count(logger, "Client closed with error: "), 3u);
  EXPECT_GE(count(logger, "Client connection closed, attempting to reconnect"), 3u);
}

std::vector<std::string> errors(const testing::CaptureLogger& logger) {
  std::vector<std::string> out;
  for (const auto& line : logger.lines()) {
    if (line.level == log::Level::Error) out.push_back(line.message);
  }
  return out;
}

// A pool whose subscribe answer asks for an extranonce2 no coinbase needs
// (each job would carry one of that size): every session ends at that answer
// with one error naming the size, no job is built, and the loop reconnects.
TEST(ClientLoopSession, AnExtranonce2SizeTooLargeEndsEachSessionWithOneError) {
  for (const std::uint64_t size : {50'000'000ULL, 4'294'967'295ULL}) {
    SCOPED_TRACE(size);
    testing::CaptureConsole console(false);
    testing::CaptureLogger logger;
    FakePoolScript script;
    script.subscribe_result = test::Json::array(
        {test::Json::array({test::Json::array({"mining.notify", "1"})}), "aabbccdd", size});
    FakePool pool;
    pool.serve_capstash(CapstashPoolJob{}, std::ldexp(1.0, -12), script);
    {
      LoopOnPool loop(pool);
      ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.subscribe").size() >= 3; }));
    }
    // Two sessions ended before the third connected.
    const auto ended = errors(logger);
    ASSERT_GE(ended.size(), 2u);
    for (const auto& line : ended) {
      EXPECT_EQ(fmt::format("Client closed with error: \"CapStash extranonce2 size {} is more "
                            "than 32 bytes\"",
                            size),
                line);
    }
    EXPECT_GE(count(logger, "Client connection closed, attempting to reconnect"), 2u);
    EXPECT_EQ(0u, pool.shares().submitted);
  }
}

// A task of the stratum session (the share time-out watcher, through its
// injected sleep) throws: the session ends with one ERROR line, the task's
// own naming the exception, and the loop reconnects, each time.
TEST(ClientLoopSession, ASessionTaskThatThrowsEndsTheSessionWithOneLineAndReconnects) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {[] { throw std::runtime_error("timer broke"); }, "timer broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::CaptureConsole console(false);
    testing::CaptureLogger logger;
    FakePool pool;
    stratum::StratumTiming timing;
    timing.sleep = [raise = c.raise](stratum::Clock::duration) -> asio::awaitable<void> {
      raise();
      co_return;
    };
    {
      LoopOnPool loop(pool, timing);
      ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.subscribe").size() >= 3; }));
    }
    // Every session but perhaps the one the shutdown ended failed, once. A
    // session is counted where the client starts it: its subscribe may not
    // have reached the pool yet when its task fails.
    const std::size_t sessions = count(logger, "Connecting to ");
    const auto ended = errors(logger);
    EXPECT_GE(ended.size() + 1, sessions);
    EXPECT_LE(ended.size(), sessions);
    for (const auto& line : ended) {
      EXPECT_EQ("Share time-out watcher for worker rig1 failed: " + c.text, line);
    }
    EXPECT_GE(count(logger, "Client connection closed, attempting to reconnect"), 2u);
  }
}

// A pool that takes the worker and answers every share at a difficulty that
// gives thousands a second; the pool then drops the connection and the loop
// comes back: no share is sent twice and none is left unchecked.
TEST(ClientLoopSession, ShareFloodThenReconnect) {
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;
  FakePool pool;
  CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'c')};
  {
    LoopOnPool loop(pool);
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; }));
    pool.announce_capstash(job);
    pool.set_capstash_difficulty(std::ldexp(1.0, -24));
    ASSERT_TRUE(pool.wait_while_mining([&] { return pool.shares().submitted >= 300; }));
    // Shares still flowing when the connection drops: some are in flight.
    ASSERT_TRUE(pool.wait_while_mining([&] { return pool.shares().submitted >= 600; }));
    pool.close_connections();
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 2; }));
    pool.announce_capstash(job);
    pool.set_capstash_difficulty(std::ldexp(1.0, -24));
    const auto before = pool.shares().submitted;
    ASSERT_TRUE(pool.wait_while_mining([&] { return pool.shares().submitted >= before + 100; }));
  }
  const auto shares = pool.shares();
  EXPECT_EQ(0u, shares.invalid);
  EXPECT_EQ(0u, shares.duplicate);
  EXPECT_EQ(shares.submitted, shares.valid);
}

}  // namespace
}  // namespace drovik::startup
