// The dev fee wrapper against a real node: CPU workers mine through the
// wrapper on litecoind regtest (behind the relay) while a manual clock drives
// the schedule. The node itself tells whose script each accepted block pays.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>

#include "client/capstash_rpc/assembly.h"
#include "client/devfee_session_capstash.h"
#include "miner/miner.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/devfee_session_driver.h"
#include "support/http_test_server.h"
#include "support/litecoin_regtest.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr const char* kDevAddress = "cap1qyqsjygeyy5nzw2pf9g4jctfw9ucrzv3n8z4ydc";

std::string script_hex(const char* address) {
  auto script = capstash::decode_capstash_address(address);
  EXPECT_TRUE(script) << address;
  std::string hex;
  if (script)
    for (auto byte : *script) hex += fmt::format("{:02x}", byte);
  return hex;
}

TEST(LitecoindRegtest, DevfeeWindowBlocksPayTheDevfeeAddressAndTheOthersTheUser) {
  if (!testing::litecoind_installed())
    GTEST_SKIP() << "litecoind is not installed (scripts/install-deps.sh installs it)";
  testing::clear_proxy_environment();
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;
  testing::TempDir dir;
  testing::LitecoinRegtest nodes(dir);
  ASSERT_TRUE(nodes.start());
  const std::string user_script = script_hex(kUserAddress);
  const std::string dev_script = script_hex(kDevAddress);
  ASSERT_NE(user_script, dev_script);

  asio::io_context io;
  auto clock = std::make_shared<ManualLoopClock>();
  DevfeeSchedules schedules;
  capstash::CapstashClientOptions options;
  std::atomic<int> user_blocks_counted{0};
  options.stats.record_found_share = [&](std::string_view) { ++user_blocks_counted; };
  auto made = testing::run_task(
      io, start_capstash_rpc_with_devfee(
              capstash::CapstashRpcSettings{"127.0.0.1", nodes.relay_port(), "/", "u", "p"},
              kUserAddress, std::make_shared<std::atomic<std::uint16_t>>(0),
              testing::devfee_plan({kDevAddress}), options,
              DevfeeSessionSettings{"capstash", clock, &schedules}));
  ASSERT_TRUE(made && *made) << (made ? made->error().message : "timed out");
  std::unique_ptr<MiningClient> wrapper = std::move(**made);
  const auto built_at = clock->now();

  miner::MinerConfig config;
  config.algorithm = pow::Algorithm::Capstash;
  config.cpu_worker_count = 4;
  config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
  auto miner = miner::create_miner(wrapper->submit_sender(), std::move(config));

  auto registered = testing::run_task(io, wrapper->register_client());
  ASSERT_TRUE(registered && *registered);
  auto synced = testing::run_task(io, wrapper->startup_sync(miner));
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error().message : "timed out");
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io, wrapper->listen(miner),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Status) { ended = true; }));

  // Simulated time stands still while the workers mine: the active session's
  // job stays the miner's until the clock is moved. Each phase waits for the
  // node's next block and returns the script its coinbase pays.
  std::uint64_t height = nodes.block_count();
  auto next_block_script = [&](std::chrono::seconds limit) -> std::string {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !ended) {
      testing::run_io_until(
          io, [] { return false; }, 250ms);
      const auto count = nodes.block_count();
      if (count <= height) continue;
      height = count;
      const auto block =
          nodes.cli_json({"getblock", nodes.cli({"getblockhash", std::to_string(count)}), "2"});
      if (!block.is_object()) return "";
      return block.at("tx").at(0).at("vout").at(0).at("scriptPubKey").at("hex");
    }
    return "no block within " + std::to_string(limit.count()) + " s";
  };
  auto move_clock_to = [&](LoopClock::Duration at) {
    clock->advance(built_at + at - clock->now());
    testing::run_io_until(
        io, [] { return false; }, 100ms);
  };
  auto banners = [&](std::string_view which) {
    const std::string out = console.out();
    int n = 0;
    for (auto at = out.find(which); at != std::string::npos; at = out.find(which, at + 1)) ++n;
    return n;
  };

  EXPECT_EQ(user_script, next_block_script(35s));
  EXPECT_EQ(0, banners(testing::kDevfeeStartText));

  move_clock_to(180s);
  EXPECT_EQ(1, banners(testing::kDevfeeStartText));
  EXPECT_EQ(dev_script, next_block_script(35s));
  EXPECT_EQ(0, banners(testing::kDevfeeStopText));

  move_clock_to(196s);
  EXPECT_EQ(1, banners(testing::kDevfeeStopText));
  EXPECT_EQ(user_script, next_block_script(35s));
  EXPECT_FALSE(ended);
  // Only the user's accepted blocks count as found.
  testing::run_io_until(
      io, [&] { return user_blocks_counted >= 2; }, 3s);
  EXPECT_EQ(2, user_blocks_counted);
  EXPECT_FALSE(logger.contains(log::Level::Warn, "Failed submitting"));

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(testing::run_io_until(
      io, [&] { return ended; }, 3s));
  miner::close_miner(std::move(miner));
  wrapper.reset();
  io.restart();
  io.run_for(100ms);
}

}  // namespace
}  // namespace drovik::client
