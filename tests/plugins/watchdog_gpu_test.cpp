// The watchdog over a miner with two GPU workers of the test back end: the
// table's rows are the two workers, and nothing is printed after close.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "gpu_support.h"
#include "miner/gpu_worker.h"
#include "miner/intake.h"
#include "miner/miner.h"
#include "miner/watchdog.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/patience.h"

namespace drovik::plugins {
namespace {

using namespace std::chrono_literals;

// The table lines that name a test GPU.
std::vector<std::string> gpu_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("| Test GPU") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(WatchdogWithGpuWorkers, RowsAreTheWorkersAndStopAtClose) {
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  auto runner = std::async(std::launch::async, [&] { context.run(); });

  miner::WatchdogSettings settings;
  settings.period = 100ms;
  settings.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  settings.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
  const auto backend = test::backend("gpus=2;label=#{i} Test GPU");
  miner::MinerConfig config;
  config.algorithm = miner::Algorithm::Memhash;
  for (int i = 0; i < 2; ++i) {
    config.gpu_specs.push_back({std::shared_ptr<plugin_abi::GpuWorkerSpec>(
                                    test_backend::make_entry(backend, i).release(),
                                    plugin_abi::Release<plugin_abi::GpuWorkerSpec>{}),
                                std::nullopt});
  }
  config.gpu_worker_body = miner::gpu_worker_thread;
  config.start_watchdog = miner::make_watchdog_starter(context.get_executor(), settings);
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1000);
  auto miner = miner::create_miner(std::move(sender), std::move(config));
  ASSERT_EQ(2u, miner.ready_workers);
  // A zero target: hashing goes on, no share is found.
  ASSERT_TRUE(miner::process_block(miner, pow::MiningBlock(test::pool_job("j", {}))));

  // The first table may come before the workers count; wait for one with rates.
  std::vector<std::string> rows;
  (void)drovik::testing::eventually(
      [&] {
        const auto lines = gpu_lines(console.out());
        if (lines.size() < 2) return false;
        rows.assign(lines.end() - 2, lines.end());
        return rows[0].find(" 0.00 H ") == std::string::npos &&
               rows[1].find(" 0.00 H ") == std::string::npos;
      },
      drovik::testing::kPatience, 10ms);
  ASSERT_EQ(2u, rows.size());
  EXPECT_TRUE(rows[0].starts_with(" 0     | N/A    | Test GPU |")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with(" 1     | N/A    | Test GPU |")) << rows[1];
  EXPECT_EQ(std::string::npos, rows[0].find(" 0.00 H ")) << rows[0];
  EXPECT_EQ(std::string::npos, rows[1].find(" 0.00 H ")) << rows[1];

  miner::close_miner(std::move(miner));
  const auto at_close = console.out();
  std::this_thread::sleep_for(350ms);  // more than three periods
  EXPECT_EQ(at_close, console.out());

  guard.reset();
  // The task ended, so the context runs out of work.
  EXPECT_EQ(std::future_status::ready, runner.wait_for(drovik::testing::kPatience));
  context.stop();
}

}  // namespace
}  // namespace drovik::plugins
