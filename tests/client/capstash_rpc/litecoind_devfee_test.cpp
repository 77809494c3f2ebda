// The dev fee wrapper against a real node: CPU workers mine through the
// wrapper on litecoind regtest (behind the relay) while a manual clock drives
// the schedule. The node itself tells whose script each accepted block pays.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/capstash_rpc/assembly.h"
#include "client/devfee_session_capstash.h"
#include "common/outside_calls.h"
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
using drovik::testing::kPatience;
// A mining phase that brought this many blocks paying someone else, or
// hashed this much (a candidate comes once per 2^16 hashes, see
// litecoin_regtest.h) without the block it waits for, has failed: a run whose
// blocks never pay the right script, or never count, ends.
constexpr std::size_t kOtherBlocks = 32;
constexpr std::uint64_t kPhaseHashes = std::uint64_t{1} << 31;

constexpr const char* kRegtestUserAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr const char* kRegtestDevAddress = "cap1qyqsjygeyy5nzw2pf9g4jctfw9ucrzv3n8z4ydc";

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
  const std::string user_script = script_hex(kRegtestUserAddress);
  const std::string dev_script = script_hex(kRegtestDevAddress);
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
              kRegtestUserAddress, std::make_shared<std::atomic<std::uint16_t>>(0),
              testing::devfee_plan({kRegtestDevAddress}), options,
              DevfeeSessionSettings{"capstash", clock, &schedules}));
  ASSERT_TRUE(made && *made) << (made ? made->error().message : "timed out");
  std::unique_ptr<MiningClient> wrapper = std::move(**made);
  const auto built_at = clock->now();

  std::uint64_t height = nodes.block_count();  // blocks above it are the workers'
  miner::MinerConfig config;
  config.algorithm = pow::Algorithm::Capstash;
  config.cpu_worker_count = 4;
  config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
  auto miner = miner::create_miner(wrapper->submit_sender(), std::move(config));

  // Whose job the workers were handed last.
  auto commands = miner.command_cell.new_receiver();
  std::optional<bool> devfee_job;
  auto last_job_is_devfee = [&] {
    const auto got = commands.check();
    if (got.status == miner::WorkerCommandReceiver::CheckStatus::Command)
      if (const auto* work = std::get_if<miner::NewWork>(&*got.command))
        devfee_job = std::get<pow::PoolJob>(*work->state->block).devfee;
    return devfee_job;
  };

  auto registered = testing::run_task(io, wrapper->register_client());
  ASSERT_TRUE(registered && *registered);
  auto synced = testing::run_task(io, wrapper->startup_sync(miner));
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error().message : "timed out");
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io, wrapper->listen(miner),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Status) { ended = true; }));

  // What the coinbase of each block above the start pays, in chain order.
  std::vector<std::string> scripts;
  auto read_new_blocks = [&] {
    for (const auto count = nodes.block_count(); height < count;) {
      const auto block =
          nodes.cli_json({"getblock", nodes.cli({"getblockhash", std::to_string(++height)}), "2"});
      scripts.push_back(block.is_object()
                            ? block.at("tx").at(0).at("vout").at(0).at("scriptPubKey").at("hex")
                            : "");
    }
  };
  // Moves simulated time and lets `listen` run until it sleeps again.
  auto move_clock_to = [&](LoopClock::Duration at) {
    clock->advance(built_at + at - clock->now());
    return testing::run_io_until(io, [&] { return ended || clock->sleepers() == 1; });
  };
  // Mines until the node accepts a block paying `script`, moving the clock
  // on (no further than `until`) so that the session fetches new work. Gives
  // up when the workers stood still for the patience, or at the phase's bounds.
  auto mine_until_paid = [&](const std::string& script, LoopClock::Duration until) {
    const auto hashes = [&] { return miner.hash_counter->load(); };
    const std::uint64_t first_hash = hashes();
    bool paid = false;
    std::size_t others = 0;
    std::size_t seen = scripts.size();
    // Each look runs the session a step and reads the blocks it brought.
    const bool looked = testing::eventually_progressing(
        [&] {
          if (clock->now() - built_at + 50ms <= until)
            move_clock_to(clock->now() - built_at + 50ms);
          testing::run_io_until(
              io, [] { return false; }, 200ms);
          read_new_blocks();
          for (; seen < scripts.size() && !paid; ++seen) {
            paid = scripts[seen] == script;
            others += paid ? 0 : 1;
          }
          return paid || ended || others > kOtherBlocks || hashes() - first_hash > kPhaseHashes;
        },
        hashes, kPatience, 0ms);
    if (!paid) {
      ADD_FAILURE() << "no block paying " << script << " after " << others << " other blocks and "
                    << hashes() - first_hash << " hashes"
                    << (looked ? "" : "; the workers stood still");
    }
    return paid;
  };
  auto banners = [&](std::string_view which) {
    const std::string out = console.out();
    int n = 0;
    for (auto at = out.find(which); at != std::string::npos; at = out.find(which, at + 1)) ++n;
    return n;
  };

  // Right after each switch, before the next fetch is due, the workers must
  // already have the other session's job.
  auto step_until_banner = [&](std::string_view which, LoopClock::Duration from) {
    ASSERT_TRUE(move_clock_to(from));
    while (banners(which) == 0 && clock->now() - built_at < from + 1s)
      ASSERT_TRUE(move_clock_to(clock->now() - built_at + 50ms));
    EXPECT_EQ(1, banners(which));
  };
  EXPECT_EQ(false, last_job_is_devfee());
  EXPECT_TRUE(mine_until_paid(user_script, 179s));
  EXPECT_EQ(0, banners(testing::kDevfeeStartText));
  const auto user_phase = scripts.size();
  EXPECT_EQ(user_phase,
            static_cast<std::size_t>(std::count(scripts.begin(), scripts.end(), user_script)));

  step_until_banner(testing::kDevfeeStartText, 179'900ms);
  EXPECT_EQ(180s, clock->now() - built_at);
  EXPECT_EQ(true, last_job_is_devfee());
  EXPECT_TRUE(mine_until_paid(dev_script, 194'900ms));
  EXPECT_EQ(0, banners(testing::kDevfeeStopText));

  step_until_banner(testing::kDevfeeStopText, 194'900ms);
  EXPECT_EQ(195s, clock->now() - built_at);
  EXPECT_EQ(false, last_job_is_devfee());
  EXPECT_TRUE(mine_until_paid(user_script, 400s));
  EXPECT_EQ(1, banners(testing::kDevfeeStartText));
  EXPECT_FALSE(ended);

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(testing::run_io_until(io, [&] { return ended; }));
  miner::close_miner(std::move(miner));
  // Only the user's accepted blocks count as found.
  const auto user_blocks = [&] {
    read_new_blocks();
    return static_cast<int>(std::count(scripts.begin(), scripts.end(), user_script));
  };
  testing::run_io_until(io, [&] { return user_blocks_counted == user_blocks(); });
  EXPECT_EQ(user_blocks(), user_blocks_counted);
  if (::testing::Test::HasFailure())
    ADD_FAILURE() << "coinbase scripts above the start: " << ::testing::PrintToString(scripts)
                  << "\nchain tips: " << nodes.cli({"getchaintips"});
  EXPECT_FALSE(logger.contains(log::Level::Warn, "Failed submitting"));
  wrapper.reset();
  // A submission still on its lane posts its end into `io`: `io` outlives
  // it, and runs what it posted, as the program's run time does.
  io.restart();
  EXPECT_TRUE(testing::run_io_until(io, [] { return OutsideCalls::process().wait_idle(0ms); }));
  io.restart();
  io.run_for(100ms);
}

}  // namespace
}  // namespace drovik::client
