#include "miner/found_share.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/loop_clock.h"
#include "common/text.h"
#include "miner/cpu_worker.h"
#include "pow/cryptix.h"
#include "pow/header_hash.h"
#include "pow/hoohash.h"
#include "pow/memhash.h"
#include "pow/xelishash.h"
#include "support.h"
#include "support/capture_logger.h"

namespace drovik::miner {
namespace {

using log::Level;

using test::node_header;

// The client counts an accepted node block under the finder's label, so the
// template carries it; only the user's blocks are logged.
TEST(ReportFoundBlock, TemplatesCarryTheFinderAndAreLoggedUnlessDevFee) {
  testing::CaptureLogger logger;
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  FoundShareSender sender(std::move(s));
  pow::Template tmpl{pow::block_with_header(node_header()), false};
  EXPECT_TRUE(
      report_found_block("GPU", "#0 RTX 4090", "#0 RTX 4090", sender, tmpl, Algorithm::Memhash));
  tmpl.devfee = true;
  EXPECT_TRUE(report_found_block("CPU", "#1 CPU", "#1 CPU", sender, tmpl, Algorithm::Memhash));
  std::size_t found_lines = 0;
  for (const auto& line : logger.lines()) found_lines += line.message.starts_with("Block found: ");
  EXPECT_EQ(1u, found_lines);
  auto user = r.try_receive();  // both sent, dev fee or not
  auto devfee = r.try_receive();
  ASSERT_TRUE(user && devfee);
  EXPECT_EQ("#0 RTX 4090", std::get<pow::Template>(*user).worker_label);
  EXPECT_EQ("#1 CPU", std::get<pow::Template>(*devfee).worker_label);
}

// A node that takes every block of an easy target: the finds come at the hash
// rate, so past the first few of a period they are counted, and the count is
// written once the workers have stopped.
TEST(ReportFoundBlock, NodeBlocksPastTheFirstFewAreCounted) {
  testing::CaptureLogger logger;
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  FoundShareSender sender(std::move(s));
  const pow::Template tmpl{pow::block_with_header(node_header()), false};
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(report_found_block("CPU", "#0 CPU", "#0 CPU", sender, tmpl, Algorithm::Memhash));
  }
  report_dropped_finds(sender);
  std::vector<std::string> found;
  for (const auto& line : logger.lines()) {
    if (line.message.starts_with("Block")) found.push_back(line.message);
  }
  ASSERT_EQ(pow::kFoundLinesPerPeriod + 1, found.size());
  EXPECT_TRUE(found.back().starts_with(
      fmt::format("Blocks found: {} more in the last ", 1000 - pow::kFoundLinesPerPeriod)))
      << found.back();
}

// A burst of node blocks that stops: the count held back is written once its
// period is due, while the workers mine on, without another block or the
// close; once only.
TEST(ReportFoundBlock, TheCountIsWrittenWhenDueWithoutAnotherBlock) {
  testing::CaptureLogger logger;
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  FoundShareSender sender(std::move(s));
  auto clock = std::make_shared<ManualLoopClock>();
  sender.clock = clock;
  const pow::Template tmpl{pow::block_with_header(node_header()), false};
  constexpr int kBlocks = 20;
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_TRUE(report_found_block("CPU", "#0 CPU", "#0 CPU", sender, tmpl, Algorithm::Memhash));
  }
  const auto counts = [&] {
    std::vector<std::string> out;
    for (const auto& line : logger.lines()) {
      if (line.message.starts_with("Blocks found: ")) out.push_back(line.message);
    }
    return out;
  };
  report_due_finds(sender);
  clock->advance(log::kRepeatPeriod - std::chrono::seconds(1));
  report_due_finds(sender);
  EXPECT_TRUE(counts().empty());
  clock->advance(std::chrono::seconds(1));
  report_due_finds(sender);
  ASSERT_EQ(1u, counts().size());
  EXPECT_TRUE(counts()[0].starts_with(
      fmt::format("Blocks found: {} more in the last 30s", kBlocks - pow::kFoundLinesPerPeriod)))
      << counts()[0];
  clock->advance(log::kRepeatPeriod);
  report_due_finds(sender);
  report_dropped_finds(sender);
  EXPECT_EQ(1u, counts().size());
}

TEST(ReportFoundBlock, PoolJobsCarryTheFinder) {
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  FoundShareSender sender(std::move(s));
  auto job = test::capstash_job("j", 1, test::max_target());
  job.worker_label = "old";
  EXPECT_FALSE(report_found_block("GPU", "#3 RTX", "#3", sender, job, Algorithm::Capstash));
  EXPECT_EQ("#3", std::get<pow::PoolJob>(*r.try_receive()).worker_label);
}

TEST(ReportFoundBlock, ClosedChannelKeepsTheAnswer) {
  testing::CaptureLogger logger;
  auto [s, r] = make_channel<pow::MiningBlock>(0);
  r.close();
  FoundShareSender sender(std::move(s));
  EXPECT_TRUE(report_found_block("CPU", "#1 CPU", "#1 CPU", sender,
                                 pow::Template{pow::block_with_header(node_header()), true},
                                 Algorithm::Memhash));
  EXPECT_TRUE(logger.contains(Level::Error, "CPU #1 CPU: Failed submitting block: channel closed"));
}

// Finds dropped at the miner's close are no error: one DEBUG line counts them
// once the workers have stopped. Finds on a closed channel while mining are a
// fault: the first in full, the others counted in one ERROR line.
TEST(ReportFoundBlock, DroppedFindsAreCountedInOneLine) {
  enum class Channel { Full, Closed };
  const struct {
    const char* name;
    Channel channel;
    bool closing;
    int finds;
    std::vector<std::string> errors;  // each line's start
    std::string debug;                // the count line, empty when none
  } cases[] = {
      {"FullAtTheClose",
       Channel::Full,
       true,
       5,
       {},
       "5 found shares dropped: the miner is closing"},
      {"ClosedAtTheClose",
       Channel::Closed,
       true,
       3,
       {},
       "3 found shares dropped: the miner is closing"},
      {"ClosedWhileMining",
       Channel::Closed,
       false,
       4,
       {"CPU #1 CPU: Failed submitting block: channel closed",
        "Failed submitting blocks: channel closed: 3 more in the last "},
       ""},
      {"OneClosedWhileMining",
       Channel::Closed,
       false,
       1,
       {"CPU #1 CPU: Failed submitting block: channel closed"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    auto [s, r] = make_channel<pow::MiningBlock>(1);
    FoundShareSender sender(std::move(s));
    if (c.channel == Channel::Full) {
      ASSERT_EQ(TrySendStatus::Sent, sender.sender.try_send(pow::PoolJob{}).status);
    } else {
      r.close();
    }
    if (c.closing) sender.closing.request_stop();
    for (int i = 0; i < c.finds; ++i) {
      EXPECT_FALSE(report_found_block("CPU", "#1 CPU", "#1 CPU", sender,
                                      test::capstash_job("j", 1, test::max_target()),
                                      Algorithm::Capstash));
    }
    report_dropped_finds(sender);
    report_dropped_finds(sender);  // told once
    std::vector<std::string> errors;
    std::vector<std::string> debugs;
    for (const auto& line : logger.lines()) {
      EXPECT_NE(Level::Warn, line.level) << line.message;
      if (line.level == Level::Error) errors.push_back(line.message);
      if (line.level == Level::Debug) debugs.push_back(line.message);
    }
    ASSERT_EQ(c.errors.size(), errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    }
    EXPECT_EQ(c.debug.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug},
              debugs);
  }
}

// A node client takes the finds a close leaves unsent, whether they waited
// for room or came after the close: none is dropped, and no line counts
// them as dropped.
TEST(FoundShare, ANodeClientTakesTheFindsTheCloseLeavesUnsent) {
  testing::CaptureLogger logger;
  auto [s, r] = make_channel<pow::MiningBlock>(1);
  FoundShareSender sender(std::move(s));
  std::vector<std::string> taken;
  sender.undelivered = [&](pow::MiningBlock block) {
    taken.push_back(std::get<pow::PoolJob>(block).job_id);
  };
  ASSERT_EQ(TrySendStatus::Sent, sender.sender.try_send(pow::PoolJob{}).status);
  // One worker waits for room as the miner closes; another finds after it.
  std::thread waiting([&] {
    report_found_block("CPU", "#0 CPU", "#0 CPU", sender,
                       test::capstash_job("waited", 1, test::max_target()), Algorithm::Capstash);
  });
  sender.closing.request_stop();
  waiting.join();
  report_found_block("CPU", "#1 CPU", "#1 CPU", sender,
                     test::capstash_job("late", 1, test::max_target()), Algorithm::Capstash);
  report_dropped_finds(sender);
  EXPECT_EQ((std::vector<std::string>{"waited", "late"}), taken);
  EXPECT_EQ(0u, sender.dropped_at_close.load());
  for (const auto& line : logger.lines()) ADD_FAILURE() << line.message;
}

// A memhash worker on a node template: the first find solves the job, the
// worker sends the block with the nonce in its header and its label, and waits.
TEST(CpuWorker, SolvedTemplateEndsTheJob) {
  test::LoneWorker w(0);
  JobValues values;
  values.target = test::easy_target(8);
  values.nonce_mask = ~0ULL;
  ASSERT_TRUE(w.cell.publish(test::LoneWorker::job(
      pow::Template{pow::block_with_header(node_header()), false}, values, Algorithm::Memhash)));
  w.start();

  auto found = w.receiver->receive();
  ASSERT_TRUE(found);
  const auto nonce = std::get<pow::Template>(*found).submitted_header().nonce();
  EXPECT_EQ("#0 CPU", std::get<pow::Template>(*found).worker_label);
  while (w.hashes->load() == 0) std::this_thread::yield();
  EXPECT_EQ(nonce + 1, w.hashes->load());  // the batch so far, not 4096
  w.finish();
  EXPECT_FALSE(w.receiver->try_receive());  // one find only: the job was solved
  EXPECT_EQ(nonce + 1, w.registry->counters.at("#0 CPU")->load());
}

}  // namespace
}  // namespace drovik::miner

namespace drovik::miner {
namespace {

// Every algorithm's worker path against the algorithm's own one-shot
// function: the found shares carry the same hash bytes and difficulty.
TEST(CpuWorker, EveryAlgorithmHashesAsItsOwnFunction) {
  auto job = test::capstash_job("j", 9, test::max_target(), 3);
  for (int i = 0; i < 32; ++i) job.pre_pow_hash[i] = static_cast<std::uint8_t>(i + 1);
  job.timestamp = 0x18C5A3B2C1D;
  std::array<std::uint8_t, 64> xelis{};
  xelis.fill(7);
  job.xelis_job = xelis;
  const auto prefix = pow::make_pow_prefix(job.pre_pow_hash.data(), job.timestamp);

  struct Case {
    Algorithm algorithm;
    pow::Hash32 (*hash)(const pow::PoolJob&, const pow::PowPrefix&, std::uint64_t);
    bool big_endian;
    bool gives_bytes;
  } cases[] = {
      {Algorithm::Memhash,
       [](const pow::PoolJob& j, const pow::PowPrefix& p, std::uint64_t n) {
         return pow::mem_hash(pow::blake3_prefix_state(p), j.timestamp, n);
       },
       false, false},
      {Algorithm::Hoohash,
       [](const pow::PoolJob& j, const pow::PowPrefix&, std::uint64_t n) {
         return pow::hoohash_from_pre_pow_hash(j.pre_pow_hash, j.timestamp, n);
       },
       false, true},
      {Algorithm::Cryptix,
       [](const pow::PoolJob&, const pow::PowPrefix& p, std::uint64_t n) {
         return pow::cryptix_hash(*pow::cryptix_precompute(p), n);
       },
       false, true},
      {Algorithm::Xelishash,
       [](const pow::PoolJob& j, const pow::PowPrefix&, std::uint64_t n) {
         pow::XelisInput input{};
         std::copy_n(j.pre_pow_hash.begin(), 32, input.begin());
         for (int b = 0; b < 8; ++b)
           input[32 + b] = static_cast<std::uint8_t>(j.timestamp >> (56 - 8 * b));
         pow::xelis_write_nonce(input, n);
         std::copy_n(j.xelis_job->begin(), 64, input.begin() + 48);
         return pow::xelishash_v3(input);
       },
       true, true},
      {Algorithm::Capstash,
       [](const pow::PoolJob& j, const pow::PowPrefix&, std::uint64_t n) {
         return pow::capstash_hash(j.capstash_work->header_prefix, static_cast<std::uint32_t>(n));
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    test::LoneWorker w(0);
    ASSERT_TRUE(w.cell.publish(test::LoneWorker::job(job, c.algorithm)));
    w.start();
    for (std::uint64_t k = 0; k < 4; ++k) {
      auto share = std::get<pow::PoolJob>(*w.receiver->receive());
      EXPECT_EQ(k, share.nonce);
      const auto bytes = c.hash(job, prefix, share.nonce);
      const auto value =
          c.big_endian ? pow::u256_from_be_chunks(bytes) : pow::u256_from_le_bytes(bytes.data());
      EXPECT_EQ(pow::share_difficulty(value, c.algorithm), share.difficulty);
      if (c.gives_bytes) {
        EXPECT_EQ(to_hex(bytes.data(), bytes.size()), share.pow_hash_hex.value_or(""));
      } else {
        EXPECT_FALSE(share.pow_hash_hex);
      }
    }
  }
}

}  // namespace
}  // namespace drovik::miner
