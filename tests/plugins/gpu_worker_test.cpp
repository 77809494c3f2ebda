#include "miner/gpu_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "gpu_support.h"
#include "miner/process_flags.h"
#include "miner/thread_look.h"
#include "pow/header_hash.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/node_header.h"
#include "support/temp_dir.h"

namespace drovik::miner {
namespace {

// The harness's helpers; the thread looks are `miner::test`'s.
namespace test = drovik::test;
using log::Level;
using test::backend;
using test::eventually;
using test::GpuHarness;
using test::journal_count;
using test::pool_job;
using test::work_state;

std::vector<std::string> messages(const testing::CaptureLogger& logger, Level level) {
  std::vector<std::string> out;
  for (const auto& line : logger.lines()) {
    if (line.level == level) out.push_back(line.message);
  }
  return out;
}

std::size_t count_containing(const testing::CaptureLogger& logger, Level level,
                             const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : messages(logger, level)) n += m.find(text) != std::string::npos;
  return n;
}

// A node template of the test vector's header that every hash meets.
std::unique_ptr<WorkState> node_template(Algorithm algorithm) {
  const pow::RpcBlockHeader header = testing::vector_header_h1();
  const auto pre_pow = pow::pre_pow_hash(header, algorithm);
  if (!pre_pow) throw std::runtime_error(pre_pow.error().message);
  auto state = build_work_state(
      {*pre_pow, static_cast<std::uint64_t>(header.timestamp()), test::max_target(), ~0ULL, 0}, 1,
      algorithm, pow::Template{pow::block_with_header(header), false});
  if (!state) throw std::runtime_error(state.error().message);
  return std::make_unique<WorkState>(std::move(*state));
}

struct CreateCase {
  const char* name;
  const char* config;
  std::vector<std::string> errors;
};

// Every way create_worker can fail reports "failed" and ends the thread
// with success, logging the error text line by line.
TEST(GpuWorker, CreateWorkerOutcomesThatSkipTheDevice) {
  std::string many = "create=error;create_error=";
  for (int i = 0; i < 20; ++i) many += "line" + std::to_string(i) + "%0A";
  std::vector<std::string> sixteen{
      "GPU #0 Test GPU (entry): Failed to initialize. Skipping device. Error: line0"};
  for (int i = 1; i < 16; ++i)
    sixteen.push_back("GPU #0 Test GPU (entry): line" + std::to_string(i));
  const std::vector<CreateCase> cases{
      {"declined",
       "create=none",
       {"GPU #0 Test GPU (entry): Failed to initialize. Skipping device."}},
      {"lines",
       "create=error;create_error=%0A  %0AA%0D%0AB",
       {"GPU #0 Test GPU (entry): Failed to initialize. Skipping device. Error: A",
        "GPU #0 Test GPU (entry): B"}},
      {"blank",
       "create=error;create_error= %0A%0A  ",
       {"GPU #0 Test GPU (entry): Failed to initialize. Skipping device. Error: <empty>"}},
      {"throws",
       "create=throw",
       {"GPU #0 Test GPU (entry): Failed to initialize. Skipping device. Error: back end threw: "
        "create_worker exploded"}},
      {"control characters",
       "create=error;create_error=bad%1B[2Jthing;entry_label=%0Aodd",
       {"GPU \\nodd: Failed to initialize. Skipping device. Error: bad\\x1b[2Jthing"}},
      {"at most sixteen lines", many.c_str(), sixteen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    GpuHarness h(backend(c.config));
    h.start();
    EXPECT_TRUE(h.wait());
    auto report = h.ready->receive_for(drovik::testing::kPatience);
    ASSERT_TRUE(report.item);
    EXPECT_TRUE(*report.item);
    EXPECT_EQ(c.errors, messages(logger, Level::Error));
    EXPECT_EQ(0u, journal_count("test: load"));
    EXPECT_TRUE(h.registry->counters.empty());
  }
}

// Zero is a nonce like any other: a find at nonce 0 becomes a share, filed
// under the worker's whole label.
TEST(GpuWorker, FindAtNonceZeroUnderTheFullLabel) {
  testing::CaptureLogger logger;
  GpuHarness h(backend("label=#0 Test GPU [OpenCL]"));
  auto job = work_state(pool_job("a", test::max_target()), Algorithm::Memhash);
  ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
  h.start();
  auto share = h.share();
  ASSERT_TRUE(share);
  EXPECT_EQ(0u, share->nonce);
  EXPECT_EQ("#0 Test GPU [OpenCL]", share->worker_label);
  EXPECT_TRUE(test::share_is_valid(*job, *share));
  EXPECT_TRUE(h.finish());
  EXPECT_EQ(1u, h.registry->counters.count("#0 Test GPU [OpenCL]"));
}

struct LabelCase {
  const char* label;
  std::string shown;
};

// Labels are outside input: escaped, cut, and never blank.
TEST(GpuWorker, OddLabels) {
  const std::vector<LabelCase> cases{
      {"   ", "?"},
      {"%1B[31mred%0Aline", "\\x1b[31mred\\nline"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string label = c.label ? c.label : std::string(600, 'x');
    testing::CaptureLogger logger;
    GpuHarness h(backend("label=" + label));
    h.start();
    ASSERT_TRUE(eventually([&] { return h.registered(); }));
    EXPECT_TRUE(h.finish());
    const std::string key = h.registry->counters.begin()->first;
    if (c.label) {
      EXPECT_EQ(c.shown, key);
    } else {
      EXPECT_LE(key.size(), kGpuLabelMaxBytes + 3);  // and the cut mark
      EXPECT_EQ(std::string(10, 'x'), key.substr(0, 10));
    }
    EXPECT_TRUE(logger.contains(Level::Info, "GPU " + key + ": Received close command"));
  }
}

struct CursorCase {
  const char* name;
  Algorithm algorithm;
  const char* config;
  std::uint64_t mask;
  std::uint64_t fixed;
  std::uint64_t cursor;
  std::vector<std::string> launches;
  std::uint64_t cursor_after;
};

// Reserved ranges for CapStash and Pearl: the last batch that fits runs, the
// next reservation backs off until new work.
TEST(GpuWorker, CursorReservations) {
  const std::vector<CursorCase> cases{
      {"capstash end of space",
       Algorithm::Capstash,
       "nonces=100",
       0xFFFFFFFF,
       0,
       4294967196ULL,
       {"test: launch 100 list 1 first 4294967196"},
       4294967296ULL},
      {"pearl mask",
       Algorithm::Pearl,
       "nonces=8;results=none",
       63,
       64,
       48,
       {"test: launch 8 list 8 first 112"},
       56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    GpuHarness h(backend(c.config));
    auto job = work_state(pool_job("a", U256{}, c.mask, c.fixed), c.algorithm);
    auto& cursor =
        c.algorithm == Algorithm::Pearl ? job->pearl_nonce_cursor : job->capstash_nonce_cursor;
    cursor->store(c.cursor);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: launch") == c.launches.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // backing off now
    std::vector<std::string> launches;
    for (const auto& line : test_backend::journal_lines()) {
      if (line.rfind("test: launch", 0) == 0) launches.push_back(line);
    }
    EXPECT_EQ(c.launches, launches);
    EXPECT_EQ(c.cursor_after, cursor->load());

    // New work ends the back-off.
    auto next = work_state(pool_job("b", U256{}, 0xFFFFFFFF, 0, 2), c.algorithm, 2);
    next->capstash_nonce_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);
    next->pearl_nonce_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);
    ASSERT_TRUE(h.cell.publish(test::new_work(*next)));
    EXPECT_TRUE(eventually([&] { return journal_count("test: launch") > c.launches.size(); }));
    EXPECT_TRUE(h.finish());
  }
}

TEST(GpuWorker, PearlBatchOfZeroNoncesStillAdvancesTheCursor) {
  GpuHarness h(backend("nonces=0;results=none"));
  auto job = work_state(pool_job("a", U256{}, 1023), Algorithm::Pearl);
  job->pearl_nonce_cursor->store(5);
  ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
  h.start();
  ASSERT_TRUE(eventually([&] { return journal_count("test: launch 0 list 0") >= 3; }));
  EXPECT_TRUE(h.finish());
  EXPECT_GE(job->pearl_nonce_cursor->load(), 8u);
}

// A back end cannot forge a share: the CPU hash of the nonce decides.
TEST(GpuWorker, ForgedXelisResultIsDropped) {
  testing::CaptureLogger logger;
  GpuHarness h(backend("nonces=2;results=forged"));
  auto job = work_state(pool_job("a", U256{}), Algorithm::Xelishash);
  ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
  h.start();
  ASSERT_TRUE(eventually([&] {
    return count_containing(logger, Level::Warn, "does not match its CPU hash; dropped") >= 2;
  }));
  EXPECT_TRUE(h.finish());
  EXPECT_TRUE(
      logger.contains(Level::Warn,
                      "GPU #0 Test GPU: Result for nonce 0000000000000000 does not match its CPU "
                      "hash; dropped"));
  EXPECT_FALSE(h.found->receive_for(std::chrono::milliseconds(1)).item);
}

// A wrong Cryptix candidate leaves the trace line; other algorithms drop
// theirs quietly.
TEST(GpuWorker, WrongCandidates) {
  for (const Algorithm algorithm : {Algorithm::Cryptix, Algorithm::Memhash}) {
    testing::CaptureLogger logger;
    GpuHarness h(backend("nonces=4;candidates=wrong"));
    auto job = work_state(pool_job("a", test::easy_target(1u << 20)), algorithm, 7);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: launch") >= 3; }));
    EXPECT_TRUE(h.finish());
    EXPECT_FALSE(h.found->receive_for(std::chrono::milliseconds(1)).item);
    const auto warns = messages(logger, Level::Warn);
    if (algorithm == Algorithm::Cryptix) {
      ASSERT_FALSE(warns.empty());
      EXPECT_EQ(0u, warns[0].find("CRYPTIX TRACE invalid nonce gpu=#0 Test GPU state_id=7 "
                                  "nonce=0000000000000000 cpu_pow="));
      EXPECT_NE(std::string::npos, warns[0].find(" target=ffffffffffffffffffffffffffffffffffff"));
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

struct SteadyCase {
  const char* name;
  const char* failing_syncs;  // of the device, counted from 1
  std::vector<std::chrono::milliseconds> pauses;
};

// Only a minute of good batches without a failed one starts a device's
// rebuild pauses over; a good batch in every eight, however long that goes
// on, does not. The worker's clock moves 10 s at each reading.
TEST(GpuWorker, SteadyMiningIsAMinuteWithoutAFailedBatch) {
  using std::chrono::milliseconds;
  const std::vector<SteadyCase> cases{
      {"one good batch in eight for 70 s",
       "1-8,10-16,18-24,26-32,34-40,42-48,50-56,58-64,66-73",
       {milliseconds(1), milliseconds(2)}},
      {"a minute of good batches", "1-8,16-23", {milliseconds(1), milliseconds(1)}},
      {"50 s of good batches", "1-8,15-22", {milliseconds(1), milliseconds(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuHarness h(backend(std::string("sync=fail;failing_syncs=") + c.failing_syncs));
    const auto readings = std::make_shared<std::atomic<int>>(0);
    h.bundle->steady_now = [readings] {
      return std::chrono::steady_clock::time_point() + std::chrono::seconds(10) * (*readings)++;
    };
    ASSERT_TRUE(
        h.cell.publish(test::new_work(*work_state(pool_job("a", U256{}), Algorithm::Memhash))));
    h.start();
    ASSERT_TRUE(eventually([&] { return h.gave_up.load() == 2; }));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(c.pauses, h.pauses());
  }
}

// Failing batches back off; at the eighth in a row the thread gives up on its
// back-end worker, which the fleet hears once, shows the device failed and
// builds a new worker after a pause that doubles while the new ones fail too.
// Close ends the wait. A device that works again mines again; a good batch
// starts the count of failed batches again, but only steady mining starts the
// pauses over, and the device's give-ups outlive its miner.
TEST(GpuWorker, FailedBatches) {
  const auto mine = [](GpuHarness& h, const U256& target) {
    ASSERT_TRUE(
        h.cell.publish(test::new_work(*work_state(pool_job("a", target), Algorithm::Memhash))));
    h.start();
  };
  const std::string gave_up =
      "GPU #0 Test GPU: Gave up: GPU batch failed 8 times in a row: device lost; building a new "
      "worker in ";
  {
    testing::CaptureLogger logger;
    GpuHarness h(backend("sync=fail;recover=fail"));
    mine(h, U256{});
    ASSERT_TRUE(
        eventually([&] { return count_containing(logger, Level::Error, gave_up + "4ms") >= 2; }));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(1u, count_containing(logger, Level::Error, gave_up + "1ms"));
    EXPECT_EQ(1u, count_containing(logger, Level::Error, gave_up + "2ms"));
    EXPECT_EQ(count_containing(logger, Level::Warn, "Worker sync failed: device lost"),
              count_containing(logger, Level::Warn, "Sync recovery failed: reset refused"));
    EXPECT_GE(journal_count("test: create_worker"), 4u);
    EXPECT_FALSE(logger.contains(Level::Error, "Thread crashed"));
    EXPECT_TRUE(logger.contains(Level::Info, "GPU #0 Test GPU: Closing thread"));
    EXPECT_EQ(0u, h.hashes->load());  // failed batches count nothing
    EXPECT_EQ(1, h.gave_up.load());   // no new worker mined in between
    EXPECT_TRUE(h.registry->is_failed("#0 Test GPU"));
    EXPECT_EQ(0u, h.fleet->mining_count());
  }
  {
    testing::CaptureLogger logger;
    GpuHarness h(backend("sync=fail;sync_failures=8"));
    mine(h, test::max_target());
    const auto share = h.share();
    ASSERT_TRUE(share);
    EXPECT_EQ("#0 Test GPU", share->worker_label);
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(1u, count_containing(logger, Level::Error, gave_up + "1ms"));
    EXPECT_TRUE(logger.contains(Level::Info, "GPU #0 Test GPU: New worker built"));
    EXPECT_TRUE(logger.contains(Level::Info, "GPU #0 Test GPU: Mining again"));
    EXPECT_EQ(2u, journal_count("test: create_worker"));
    EXPECT_EQ(1, h.gave_up.load());
    EXPECT_FALSE(h.registry->is_failed("#0 Test GPU"));
    EXPECT_EQ(1u, h.fleet->mining_count());
  }
  {
    // Mining steadily (here: any good batch) starts the pauses over.
    testing::CaptureLogger logger;
    GpuHarness h(backend("sync=fail;failing_syncs=1-8,10-17"));
    h.bundle->steady_mining = std::chrono::seconds(0);
    mine(h, U256{});
    ASSERT_TRUE(eventually([&] { return h.hashes->load() >= 256 * 2; }));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(2u, count_containing(logger, Level::Error, gave_up + "1ms"));
    EXPECT_EQ(0u, count_containing(logger, Level::Error, gave_up + "2ms"));
    EXPECT_EQ(2, h.gave_up.load());
    EXPECT_EQ(3u, journal_count("test: create_worker"));
  }
  {
    // A device that mines one batch between its streaks of failures has not
    // mined steadily (a minute): its pauses keep growing.
    testing::CaptureLogger logger;
    GpuHarness h(backend("sync=fail;failing_syncs=1-8,10-17,19-26"));
    mine(h, U256{});
    ASSERT_TRUE(eventually([&] { return h.hashes->load() >= 256 * 3; }));
    EXPECT_TRUE(h.finish());
    for (const char* pause : {"1ms", "2ms", "4ms"}) {
      EXPECT_EQ(1u, count_containing(logger, Level::Error, gave_up + pause)) << pause;
    }
    EXPECT_EQ(3, h.gave_up.load());
    EXPECT_EQ(4u, journal_count("test: create_worker"));
  }
  {
    // The give-up that leaves no GPU mining ends the turn: no new worker is
    // built, the line says so, and the next miner's worker goes on from the
    // device's count.
    const auto give_ups = std::make_shared<GpuGiveUps>();
    for (const char* pause : {"1ms", "2ms", "4ms"}) {
      testing::CaptureLogger logger;
      GpuHarness h(backend("sync=fail"));
      h.bundle->give_ups = give_ups;
      h.give_up_ends_turn = true;
      mine(h, U256{});
      ASSERT_TRUE(eventually([&] { return h.gave_up.load() == 1; }));
      EXPECT_TRUE(h.finish());
      EXPECT_EQ((std::vector<std::string>{
                    std::string("GPU #0 Test GPU: Gave up: GPU batch failed 8 times in a row: "
                                "device lost; no GPU worker is left mining: reconnecting in ") +
                    pause}),
                messages(logger, Level::Error));
      EXPECT_EQ(1u, journal_count("test: create_worker"));
      EXPECT_TRUE(logger.contains(Level::Info, "GPU #0 Test GPU: Closing thread"));
    }
  }
  {
    testing::CaptureLogger logger;
    GpuHarness h(backend("sync=fail;sync_failures=7;copy=ok"));
    mine(h, U256{});
    ASSERT_TRUE(eventually([&] { return h.hashes->load() >= 256 * 3; }));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(0, h.gave_up.load());
    EXPECT_EQ(1u, journal_count("test: create_worker"));
  }
  {
    testing::CaptureLogger logger;
    GpuHarness h(backend("throw=copy"));
    mine(h, U256{});
    ASSERT_TRUE(eventually([&] { return h.gave_up.load() == 1; }));
    EXPECT_TRUE(h.finish());
    EXPECT_TRUE(logger.contains(
        Level::Error,
        "GPU #0 Test GPU: Failed to copy output: back end threw: test back end: copy"));
  }
}

// The pause after a failed batch takes the miner's commands: Close ends an
// hour's pause at once.
TEST(GpuWorker, CloseEndsThePauseAfterAFailedBatch) {
  testing::CaptureLogger logger;
  GpuHarness h(backend("sync=fail"));
  h.bundle->backoff = {std::chrono::hours(1), std::chrono::hours(1)};
  ASSERT_TRUE(
      h.cell.publish(test::new_work(*work_state(pool_job("a", U256{}), Algorithm::Memhash))));
  h.start();
  ASSERT_TRUE(
      eventually([&] { return count_containing(logger, Level::Warn, "Worker sync failed") == 1; }));
  EXPECT_TRUE(h.finish());  // a hang here is the pause not taking Close
  EXPECT_TRUE(logger.contains(Level::Info, "GPU #0 Test GPU: Closing thread"));
  EXPECT_EQ(1u, journal_count("test: launch"));
}

// A used-up nonce space is reported once, the client is told, and the worker
// idles until new work.
TEST(GpuWorker, ExhaustedSpaceNotifiesAndIdles) {
  testing::CaptureLogger logger;
  GpuHarness h(backend("nonces=4096;hashed=16"));
  ASSERT_TRUE(h.cell.publish(
      test::new_work(*work_state(pool_job("a", U256{}, 0xFFFF), Algorithm::Memhash))));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.exhausted.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(16u, journal_count("test: launch"));
  EXPECT_EQ(65536u, h.hashes->load());
  EXPECT_EQ(
      1u,
      count_containing(
          logger, Level::Error,
          "GPU #0 Test GPU: Nonce exhaustion detected. Disconnecting to request new extranonce."));

  ASSERT_TRUE(h.cell.publish(
      test::new_work(*work_state(pool_job("b", U256{}, 0x1FFFF), Algorithm::Memhash, 2))));
  // The new job counts from 0: its 2^17 nonces take 32 more batches.
  ASSERT_TRUE(eventually([&] { return h.exhausted.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(48u, journal_count("test: launch"));
  EXPECT_TRUE(h.finish());
}

// Counts a back end reports are added without wrapping; a batch that claims
// the whole 64-bit space uses the job up at once.
TEST(GpuWorker, ExtremeBatchCounts) {
  testing::CaptureLogger logger;
  GpuHarness h(backend("nonces=18446744073709551615"));
  ASSERT_TRUE(
      h.cell.publish(test::new_work(*work_state(pool_job("a", U256{}), Algorithm::Memhash))));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.exhausted.load() == 1; }));
  ASSERT_TRUE(h.cell.publish(
      test::new_work(*work_state(pool_job("b", U256{}, ~0ULL, 0, 2), Algorithm::Memhash, 2))));
  ASSERT_TRUE(eventually([&] { return h.exhausted.load() == 2; }));
  EXPECT_TRUE(h.finish());
  EXPECT_EQ(~0ULL, h.hashes->load());
  EXPECT_EQ(~0ULL, h.own->load());
}

// Too many candidates or results: the first ones are checked, one WARN per job.
TEST(GpuWorker, OversizedOutputIsCut) {
  struct Case {
    Algorithm algorithm;
    const char* config;
    const char* warn;
  };
  const std::vector<Case> cases{
      {Algorithm::Hoohash, "nonces=1;extra_candidates=4200",
       "GPU #0 Test GPU: Back end gave 4201 candidates in one batch; only 4096 are checked"},
      {Algorithm::Memhash, "nonces=1;results=honest;extra_results=300",
       "GPU #0 Test GPU: Back end gave 301 results in one batch; only 256 are checked"},
  };
  for (const auto& c : cases) {
    testing::CaptureLogger logger;
    GpuHarness h(backend(c.config), 100000);
    ASSERT_TRUE(h.cell.publish(
        test::new_work(*work_state(pool_job("a", test::max_target()), c.algorithm))));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: launch") >= 3; }));
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(1u, count_containing(logger, Level::Warn, c.warn));
  }
}

// Pearl results: a proof is taken as it is; without one only while the pool
// takes compact submits; otherwise the target decides.
TEST(GpuWorker, PearlProofRule) {
  struct Case {
    const char* config;
    bool compact;
    bool shares;
  };
  const std::vector<Case> cases{
      {"nonces=2;results=all", false, true},
      {"nonces=2;results=all;proof=0", false, false},
      {"nonces=2;results=all;proof=0", true, true},
  };
  for (const auto& c : cases) {
    pearl_compact_submit_active = c.compact;
    GpuHarness h(backend(c.config));
    auto job = work_state(pool_job("a", U256{}, 0xFFFFFF), Algorithm::Pearl);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: launch") >= 3; }));
    EXPECT_TRUE(h.finish());
    auto share = h.found->receive_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.shares, share.item.has_value());
    if (share.item) {
      const auto& pool = std::get<pow::PoolJob>(*share.item);
      EXPECT_EQ(c.config == std::string("nonces=2;results=all"), pool.pearl_proof.has_value());
    }
  }
  pearl_compact_submit_active = false;
}

// A new target reaches a Xelis back end by update_target; any other job is
// loaded again. Neither resets the job's nonce total.
TEST(GpuWorker, TargetChanges) {
  for (const Algorithm algorithm : {Algorithm::Xelishash, Algorithm::Memhash}) {
    testing::CaptureLogger logger;
    GpuHarness h(backend("nonces=1;hashes=1"));
    auto job = work_state(pool_job("a", U256{}, 0xFFFF), algorithm, 3);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: launch") >= 2; }));
    ASSERT_TRUE(h.cell.publish(Target{test::max_target()}));
    ASSERT_TRUE(eventually(
        [&] { return h.found->receive_for(std::chrono::milliseconds(1)).item.has_value(); }));
    EXPECT_TRUE(h.finish());
    if (algorithm == Algorithm::Xelishash) {
      EXPECT_EQ(1u, journal_count("test: load_xelis_work 3"));
      EXPECT_EQ(1u, journal_count("test: update_target 3"));
    } else {
      EXPECT_EQ(2u, journal_count("test: load_work 3"));
      EXPECT_EQ(0u, journal_count("test: update_target"));
    }
    // One nonce per batch: the job's total counts on across the new target.
    const auto debug = messages(logger, Level::Debug);
    const auto last = std::find_if(debug.rbegin(), debug.rend(), [](const auto& m) {
      return m.find("Adding") != std::string::npos;
    });
    ASSERT_NE(debug.rend(), last);
    EXPECT_EQ("GPU #0 Test GPU: Adding 1 hashes (1 nonces), total nonces tried: " +
                  std::to_string(journal_count("test: launch")),
              *last);
  }
}

// Close while waiting and Close between batches both end with success.
TEST(GpuWorker, CloseWaitingAndMining) {
  for (const bool mining : {false, true}) {
    testing::CaptureLogger logger;
    GpuHarness h(backend("nonces=1"));
    if (mining) {
      ASSERT_TRUE(
          h.cell.publish(test::new_work(*work_state(pool_job("a", U256{}), Algorithm::Memhash))));
    }
    h.start();
    ASSERT_TRUE(
        eventually([&] { return mining ? journal_count("test: launch") > 0 : h.registered(); }));
    EXPECT_TRUE(h.finish());
    EXPECT_TRUE(logger.contains(Level::Info, mining ? "GPU #0 Test GPU: Closing thread"
                                                    : "GPU #0 Test GPU: Received close command"));
    // The worker goes back to its library before the entry.
    const auto lines = test_backend::journal_lines();
    const auto worker = std::find(lines.begin(), lines.end(), "test: release worker 0");
    const auto entry = std::find(lines.begin(), lines.end(), "test: release entry 0");
    EXPECT_TRUE(worker < entry && entry != lines.end());
  }
}

// Every result of a batch a find and nobody taking them: the worker soon
// waits in its send. The miner's close (`closing`, then Close) ends that wait
// and the batch's other results go unchecked, so at most that one find is
// dropped, not the batch's every other one, each a find to copy and drop.
// Each find shares the job's template text, however large.
TEST(GpuWorker, TheMinersCloseEndsTheResultsOfABatch) {
  GpuHarness h(backend("nonces=64;results=all"), 1);
  U256 every_hash{};
  every_hash.limbs = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  auto job = pool_job("a", every_hash);
  job.block_template = pow::Shared<std::string>(std::string(1 << 20, 't'));
  const auto sender = h.bundle->found_share_sender;
  ASSERT_TRUE(h.cell.publish(test::new_work(*work_state(job, Algorithm::Xelishash))));
  h.start();
  auto first = h.found->receive_for(drovik::testing::kPatience);
  ASSERT_TRUE(first.item);
  sender->closing.request_stop();
  EXPECT_TRUE(h.finish());
  EXPECT_LE(sender->dropped_at_close.load(), 1u);
  std::vector<pow::MiningBlock> finds{std::move(*first.item)};
  while (auto more = h.found->try_receive()) finds.push_back(std::move(*more));
  for (const auto& found : finds) {
    EXPECT_EQ(job.block_template.get(), std::get<pow::PoolJob>(found).block_template.get());
  }
}

// The miner's close comes in two steps, `closing` and then Close. Between
// them the worker launches no batch: the finds of one launched then would be
// dropped unchecked, a node's blocks lost without a line. Waiting in its
// send when `closing` comes, the worker gives that find up and parks until
// Close; it launched batch after batch before.
TEST(GpuWorker, LaunchesNoBatchBetweenTheMinersCloseAndClose) {
  GpuHarness h(backend("nonces=1"), 1);
  const auto sender = h.bundle->found_share_sender;
  ASSERT_TRUE(h.cell.publish(
      test::new_work(*work_state(pool_job("a", test::max_target()), Algorithm::Memhash))));
  const auto before = miner::test::thread_ids();
  h.start();
  std::vector<pid_t> worker;
  ASSERT_TRUE(eventually([&] {
    std::ranges::set_difference(miner::test::thread_ids(), before, std::back_inserter(worker));
    return !worker.empty();
  }));
  // Every batch a find and nobody taking them: the worker waits in its send.
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(eventually([&] { return miner::test::all_parked(worker, seen); }));
  sender->closing.request_stop();
  const std::size_t launched = journal_count("test: launch");
  seen.clear();
  // Its launches are its progress; a hundred more end the wait.
  const bool parked = drovik::testing::eventually_progressing(
      [&] { return sender->dropped_at_close.load() == 1 && miner::test::all_parked(worker, seen); },
      [&] { return static_cast<std::uint64_t>(journal_count("test: launch")); }, 100);
  EXPECT_TRUE(parked);
  EXPECT_EQ(launched, journal_count("test: launch"));
  EXPECT_TRUE(h.finish());
  EXPECT_EQ(1u, sender->dropped_at_close.load());
}

// A batch launched before the miner's close that returns after it, while the
// client has not taken the last find: a node client's blocks among its finds
// reach the hand-off, every one the batch holds; a pool's shares are dropped
// and counted, the first drop ending the checks. The back end holds its sync
// until the miner has closed.
TEST(GpuWorker, ABatchReturningAfterTheMinersCloseIsChecked) {
  struct Case {
    const char* name;
    Algorithm algorithm;
    const char* config;
    bool node_template;
    bool hand_off;
    std::vector<std::uint64_t> handed_off;  // nonces
    std::uint64_t dropped;
  };
  const std::vector<Case> cases{
      {"node candidates", Algorithm::Capstash, "nonces=4", false, true, {0}, 0},
      {"node results", Algorithm::Memhash, "nonces=4;results=all", false, true, {0, 1, 2, 3}, 0},
      {"node template", Algorithm::Memhash, "nonces=4", true, true, {0}, 0},
      {"pool candidates", Algorithm::Capstash, "nonces=4", false, false, {}, 1},
      {"pool results", Algorithm::Memhash, "nonces=4;results=all", false, false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto release = dir / "release";
    std::mutex mutex;
    std::vector<std::uint64_t> handed_off;
    GpuHarness h(backend(std::string(c.config) + ";sync=hang;release_file=" + release.string()), 1);
    const auto sender = h.bundle->found_share_sender;
    ASSERT_EQ(TrySendStatus::Sent,
              sender->sender.try_send(pow::MiningBlock(pool_job("queued", {}))).status);
    if (c.hand_off) {
      sender->undelivered = [&](pow::MiningBlock block) {
        const auto* tmpl = std::get_if<pow::Template>(&block);
        std::lock_guard lock(mutex);
        handed_off.push_back(tmpl ? tmpl->nonce.value_or(~0ULL)
                                  : std::get<pow::PoolJob>(block).nonce);
      };
    }
    const auto job = c.node_template ? node_template(c.algorithm)
                                     : work_state(pool_job("a", test::max_target()), c.algorithm);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    ASSERT_TRUE(eventually([&] { return journal_count("test: sync hangs") == 1; }));
    sender->closing.request_stop();
    std::ofstream(release) << "go";
    // Close is taken once the batch is checked.
    EXPECT_TRUE(h.finish());
    EXPECT_EQ(c.handed_off, handed_off);
    EXPECT_EQ(c.dropped, sender->dropped_at_close.load());
    auto queued = h.found->try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ("queued", std::get<pow::PoolJob>(*queued).job_id);
    EXPECT_FALSE(h.found->try_receive());
    EXPECT_EQ(1u, journal_count("test: launch"));
  }
}

// Which finds become shares: every Hoohash candidate but only the first of
// Memhash; nothing from Pearl or XelisHash without results; a solved node
// template ends the job, and the worker idles although the cell still holds it.
TEST(GpuWorker, WhichFindsBecomeShares) {
  struct Case {
    const char* name;
    Algorithm algorithm;
    const char* config;
    bool node_template;
    std::size_t shares_per_launch;
  };
  const std::vector<Case> cases{
      {"hoohash every slot", Algorithm::Hoohash, "nonces=3", false, 3},
      {"memhash first slot", Algorithm::Memhash, "nonces=3", false, 1},
      {"xelishash without results", Algorithm::Xelishash, "nonces=1;results=none", false, 0},
      {"pearl without results", Algorithm::Pearl, "nonces=3;results=none", false, 0},
      {"node template solved", Algorithm::Memhash, "nonces=3", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuHarness h(backend(c.config));
    const auto job = c.node_template
                         ? node_template(c.algorithm)
                         : work_state(pool_job("a", test::max_target(), 0xFFFFFF), c.algorithm);
    ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
    h.start();
    if (c.node_template) {
      ASSERT_TRUE(h.found->receive_for(drovik::testing::kPatience).item);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(1u, journal_count("test: launch"));
    } else {
      ASSERT_TRUE(eventually([&] { return journal_count("test: launch") >= 4; }));
    }
    EXPECT_TRUE(h.finish());
    std::size_t shares = c.node_template ? 1 : 0;
    while (h.found->receive_for(std::chrono::milliseconds(1)).item) ++shares;
    EXPECT_EQ(c.shares_per_launch * journal_count("test: launch"), shares);
  }
}

}  // namespace
}  // namespace drovik::miner

namespace drovik::miner {
namespace {

// A job handed over again, under a new record or after other work, resumes
// where it was left: no nonce is reserved twice, so no share is sent twice.
TEST(GpuWorker, JobHandedOverAgainResumes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> seeds;  // the jobs in the order they arrive
  };
  const std::vector<Case> cases{
      {"same job twice", {1, 1}},
      {"switched away and back", {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    GpuHarness h(backend("nonces=8"));
    h.start();
    std::vector<std::uint64_t> nonces;
    // Found blocks are taken as they come, so the worker never waits to send.
    const auto drain = [&] {
      while (auto block = h.found->receive_for(std::chrono::milliseconds(1)).item) {
        const auto& share = std::get<pow::PoolJob>(*block);
        if (share.job_id == "job1") nonces.push_back(share.nonce);
      }
    };
    std::uint64_t state_id = 0;
    for (const std::uint8_t seed : c.seeds) {
      auto job = work_state(
          pool_job("job" + std::to_string(seed), test::easy_target(64), 0xFFFFFFFF, 0, seed),
          Algorithm::Capstash, ++state_id);
      const std::size_t before = journal_count("test: launch");
      ASSERT_TRUE(h.cell.publish(test::new_work(*job)));
      ASSERT_TRUE(eventually([&] {
        drain();
        return journal_count("test: launch") >= before + 64;
      }));
    }
    EXPECT_TRUE(h.finish());
    drain();
    ASSERT_GE(nonces.size(), 4u);
    EXPECT_EQ(nonces.size(), std::set<std::uint64_t>(nonces.begin(), nonces.end()).size());
  }
}

}  // namespace
}  // namespace drovik::miner
