/*
 * Drives block intake without any worker threads and checks what it publishes, logs and counts.
 * Templates and not-synced signals (`std::nullopt`) go in through `process_block`; the resulting
 * commands are read back from a receiver of the miner's command cell, and the log lines from a
 * capturing logger. A receiver must be alive for a publication to succeed, so the tests hold one
 * except where they check that failure. Most tests share a fixture that counts watchdog starts;
 * the test of the timed count builds its own miner with a real watchdog and a manual clock.
 */
#include "miner/intake.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "common/loop_clock.h"
#include "miner/watchdog.h"
#include "pow/header_hash.h"
#include "support.h"
#include "support/capture_logger.h"
#include "support/eventually.h"

namespace drovik::miner {
namespace {

using log::Level;

using test::node_header;

// A miner without threads but with one live receiver, so publications land.
struct IntakeFixture : ::testing::Test {
  // Replaces the watchdog with a counter and an empty handle. Only the sending end of the share
  // channel is kept, as no worker here finds anything.
  Miner make_miner() {
    MinerConfig config;
    config.algorithm = Algorithm::Memhash;
    config.start_watchdog = [this](const WatchdogInputs&) {
      ++watchdogs;
      return WatchdogHandle{};
    };
    return create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config));
  }
  // Takes the pending command, so a second call without a new publication gives nullopt. A command
  // other than NewWork, such as Pause, is taken as well and also gives nullopt.
  std::optional<WorkState> published_work() {
    auto checked = receiver->check();
    if (checked.status != WorkerCommandReceiver::CheckStatus::Command) return std::nullopt;
    auto* work = std::get_if<NewWork>(&*checked.command);
    if (!work) return std::nullopt;
    return *work->state;
  }

  // The order of the members matters: the logger must exist before the miner logs anything, the
  // counter before the hook can raise it, and the miner before a receiver can be made from its
  // cell.
  testing::CaptureLogger logger;
  int watchdogs = 0;
  Miner miner{make_miner()};
  std::optional<WorkerCommandReceiver> receiver{miner.command_cell.new_receiver()};
};

TEST_F(IntakeFixture, NotSyncedPausesOnceUntilTheNextBlock) {
  // Taken first, so that the checks below see only what `process_block` publishes.
  ASSERT_TRUE(receiver->receive());  // the initial Pause
  ASSERT_TRUE(process_block(miner, std::nullopt));
  EXPECT_EQ(WorkerCommandReceiver::CheckStatus::Command, receiver->check().status);
  ASSERT_TRUE(process_block(miner, std::nullopt));
  EXPECT_EQ(WorkerCommandReceiver::CheckStatus::Nothing, receiver->check().status);
  EXPECT_TRUE(logger.contains(Level::Debug, "Node not synced, skipping block processing"));

  ASSERT_TRUE(process_block(
      miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false})));
  EXPECT_TRUE(published_work());
  ASSERT_TRUE(process_block(miner, std::nullopt));
  EXPECT_EQ(WorkerCommandReceiver::CheckStatus::Command, receiver->check().status);
  // Three signals, two warnings: the second signal repeats the first and gets only the DEBUG line,
  // while the third follows a block and so is a new change.
  std::size_t warnings = 0;
  for (const auto& line : logger.lines()) {
    warnings += line.message == "Node is not synced, skipping current template";
  }
  EXPECT_EQ(2u, warnings);
  EXPECT_EQ(1, watchdogs);  // started by the block, not by the signals
}

// A node that is out of sync at every other template: its first few
// changes in full, the rest counted in one line when the miner closes.
TEST_F(IntakeFixture, ANodeFlippingItsSyncIsAFewWarningsAndACount) {
  constexpr int kFlips = 1000;
  for (int i = 0; i < kFlips; ++i) {
    ASSERT_TRUE(process_block(miner, std::nullopt));
    ASSERT_TRUE(process_block(
        miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false})));
  }
  // The close writes the held-back count, so the lines are collected after it.
  close_miner(std::move(miner));
  std::vector<std::string> lines;
  for (const auto& line : logger.lines()) {
    if (line.level == Level::Warn && line.message.starts_with("Node is not synced"))
      lines.push_back(line.message);
  }
  ASSERT_EQ(kNotSyncedLinesPerPeriod + 1, lines.size());
  for (std::size_t i = 0; i < kNotSyncedLinesPerPeriod; ++i)
    EXPECT_EQ("Node is not synced, skipping current template", lines[i]);
  // The prefix ends before the elapsed time, which the real clock decides here.
  EXPECT_TRUE(lines.back().starts_with(
      fmt::format("Node is not synced: {} more in the last ", kFlips - kNotSyncedLinesPerPeriod)))
      << lines.back();
}

// The count of a node's flips is written once it is due, by the miner's
// watchdog between its tables, without another flip or the miner's close.
TEST(NotSyncedLines, TheCountOfAFlippingNodeIsWrittenWhenDue) {
  testing::CaptureLogger logger;
  boost::asio::io_context context;
  // Keeps `run()` from returning while the watchdog has not yet put any work on the context.
  auto work = boost::asio::make_work_guard(context);
  auto run = std::async(std::launch::async, [&] { context.run(); });
  WatchdogSettings settings;
  settings.period = std::chrono::hours(1);  // no table: only the counts
  settings.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  settings.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
  MinerConfig config;
  config.start_watchdog = make_watchdog_starter(context.get_executor(), settings);
  Miner miner = create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config));
  auto clock = std::make_shared<ManualLoopClock>();
  // Set before the first block starts the watchdog. From here the period passes only by `advance`,
  // however long the flips take.
  miner.lines->clock = clock;
  const auto receiver = miner.command_cell.new_receiver();
  constexpr int kFlips = 1000;
  for (int i = 0; i < kFlips; ++i) {
    // The block comes first, so each signal after it is a change from synced to not synced: 1000
    // in all.
    ASSERT_TRUE(process_block(
        miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false})));
    ASSERT_TRUE(process_block(miner, std::nullopt));
  }
  const auto counts = [&] {
    std::vector<std::string> lines;
    for (const auto& line : logger.lines()) {
      if (line.level == Level::Warn && line.message.starts_with("Node is not synced: "))
        lines.push_back(line.message);
    }
    return lines;
  };
  clock->advance(log::kRepeatPeriod);
  const std::vector<std::string> expected{fmt::format(
      "Node is not synced: {} more in the last 30s", kFlips - kNotSyncedLinesPerPeriod)};
  // Kept, not asserted: an early return would destroy `run` before `work`, and the destructor of a
  // `std::async` future waits for `context.run()`, which the guard would still hold open.
  const bool written = drovik::testing::eventually([&] { return counts() == expected; });
  close_miner(std::move(miner));
  work.reset();
  ASSERT_EQ(std::future_status::ready, run.wait_for(drovik::testing::kPatience));
  EXPECT_TRUE(written);
  EXPECT_EQ(expected, counts());  // nothing left for the close
}

TEST_F(IntakeFixture, TemplateJobValues) {
  ASSERT_TRUE(receiver->receive());
  ASSERT_TRUE(process_block(
      miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false})));
  auto work = published_work();
  ASSERT_TRUE(work);
  // No bit of a template's nonce is fixed, so the workers share the whole 64-bit range.
  EXPECT_EQ(~0ULL, work->nonce_mask);
  EXPECT_EQ(0u, work->nonce_fixed);
  EXPECT_EQ(1700000000123u, work->timestamp);
  EXPECT_EQ(pow::compact_bits_to_target(0x1e7fffff), work->target);
  EXPECT_EQ(0u, work->state_id);
  const auto pre_pow = pow::pre_pow_hash(node_header(), Algorithm::Memhash);
  EXPECT_TRUE(std::equal(pre_pow->begin(), pre_pow->end(), work->pow_prefix.begin()));
  EXPECT_EQ(1, watchdogs);
}

TEST_F(IntakeFixture, RefusedBlocksStillCountAndStartTheWatchdogOnce) {
  ASSERT_TRUE(receiver->receive());
  auto bad = node_header();
  bad.set_utxo_commitment("xyz");
  auto zero_target = node_header();
  // Size 1 shifts the mantissa right by 8 * (3 - 1) = 16 bits: 0x003456 >> 16 is 0.
  zero_target.set_bits(0x01003456);  // the mantissa shifted out entirely
  auto no_mantissa = node_header();
  // A zero mantissa gives 0 whatever the size byte says.
  no_mantissa.set_bits(0x1d000000);
  struct Case {
    pow::MiningBlock block;
    const char* error;
  } cases[] = {
      {pow::Template{}, "Header is missing"},
      {pow::Template{pow::block_with_header(bad), false},
       "invalid 32-byte hex field: Odd number of digits"},
      {pow::Template{pow::block_with_header(zero_target), false},
       "Template bits 0x01003456 give target 0, which no hash can meet"},
      {pow::Template{pow::block_with_header(no_mantissa), false},
       "Template bits 0x1d000000 give target 0, which no hash can meet"},
  };
  for (auto& c : cases) {
    auto status = process_block(miner, c.block);
    ASSERT_FALSE(status);
    EXPECT_EQ(c.error, status.error().message);
  }
  // A refused block publishes nothing, so workers would keep the command they already have.
  EXPECT_EQ(WorkerCommandReceiver::CheckStatus::Nothing, receiver->check().status);
  ASSERT_TRUE(process_block(
      miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false})));
  // The four refused blocks used up ids 0 to 3.
  EXPECT_EQ(4u, published_work()->state_id);
  EXPECT_EQ(1, watchdogs);
}

TEST_F(IntakeFixture, NoLiveWorker) {
  // Without its only receiver the cell refuses publications. Both entry points then return a short
  // error and log the same text with the cause added.
  receiver.reset();
  auto block = process_block(
      miner, pow::MiningBlock(pow::Template{pow::block_with_header(node_header()), false}));
  ASSERT_FALSE(block);
  EXPECT_EQ("Failed sending block to threads", block.error().message);
  EXPECT_TRUE(logger.contains(Level::Error, "Failed sending block to threads: Channel is closed"));
  auto target = send_target_update(miner, test::max_target());
  ASSERT_FALSE(target);
  EXPECT_EQ("Failed sending target update to threads", target.error().message);
  EXPECT_TRUE(
      logger.contains(Level::Error, "Failed sending target update to threads: Channel is closed"));
}

}  // namespace
}  // namespace drovik::miner
