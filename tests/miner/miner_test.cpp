#include "miner/miner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/text.h"
#include "miner/cpu_worker.h"
#include "miner/intake.h"
#include "support.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/patience.h"
#include "thread_look.h"

namespace drovik::miner {
namespace {

using log::Level;
using test::capstash_job;
using test::capstash_value;
using test::easy_target;
using test::LoneWorker;
using test::max_target;

MinerConfig capstash_config(std::size_t workers) {
  MinerConfig config;
  config.algorithm = Algorithm::Capstash;
  config.cpu_worker_count = workers;
  return config;
}

std::size_t count_lines(const testing::CaptureLogger& logger, Level level,
                        const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : logger.lines()) n += line.level == level && line.message == text;
  return n;
}

std::size_t count_containing(const testing::CaptureLogger& logger, Level level,
                             std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : logger.lines()) {
    n += line.level == level && line.message.find(part) != std::string::npos;
  }
  return n;
}

// The done-when run: N workers find shares that re-hash below the target, no
// nonce twice; a second job replaces the first; close joins every thread.
TEST(Miner, CapstashWorkersFindSharesAndFollowNewJobs) {
  testing::CaptureLogger logger;
  constexpr std::size_t kWorkers = 4;
  auto ends = make_channel<pow::MiningBlock>(100);  // clang 14 lambdas cannot capture bindings
  auto& receiver = ends.second;
  auto miner = create_miner(std::move(ends.first), capstash_config(kWorkers));
  EXPECT_EQ(kWorkers, miner.ready_workers);

  const auto job_a = capstash_job("a", 1, easy_target(2048));
  const auto job_b = capstash_job("b", 2, easy_target(2048));
  ASSERT_TRUE(process_block(miner, pow::MiningBlock(job_a)));

  std::map<std::string, std::set<std::uint64_t>> nonces;  // per job
  auto take_share = [&]() -> pow::PoolJob {
    auto block = receiver.receive();
    EXPECT_TRUE(block);
    auto share = std::get<pow::PoolJob>(*block);
    const auto& job = share.job_id == "a" ? job_a : job_b;
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(pow::meets_target(capstash_value(job, share.nonce, &bytes), job.target));
    EXPECT_EQ(to_hex(bytes.data(), bytes.size()), share.pow_hash_hex.value_or(""));
    EXPECT_TRUE(nonces[share.job_id].insert(share.nonce).second) << "nonce found twice";
    return share;
  };
  for (int i = 0; i < 40; ++i) EXPECT_EQ("a", take_share().job_id);

  ASSERT_TRUE(process_block(miner, pow::MiningBlock(job_b)));
  // A worker's shares arrive in order: once one of its shares is on job b,
  // nothing of job a may follow from it.
  std::set<std::string> switched;
  while (switched.size() < kWorkers) {
    auto share = take_share();
    if (share.job_id == "b") {
      switched.insert(share.worker_label);
    } else {
      EXPECT_EQ(0u, switched.count(share.worker_label)) << share.worker_label;
    }
  }
  EXPECT_EQ((std::set<std::string>{"#0 CPU", "#1 CPU", "#2 CPU", "#3 CPU"}), switched);
  EXPECT_GT(miner.hash_counter->load(), 0u);

  close_miner(std::move(miner));
  EXPECT_EQ(kWorkers, count_lines(logger, Level::Debug, "Worker thread closed successfully"));
  while (receiver.receive()) {
  }  // closes only once every worker released its sender
}

// The job's 256 nonces, every one a find: each comes exactly once, split
// between the workers by their index, and then the workers wait.
TEST(Miner, WorkersStopWhenTheNonceSpaceIsUsedUp) {
  testing::CaptureLogger logger;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(0);
  auto miner = create_miner(std::move(sender), capstash_config(4));
  ASSERT_TRUE(process_block(miner, pow::MiningBlock(capstash_job("a", 3, max_target(), 255, 256))));
  std::set<std::uint64_t> found;
  for (int i = 0; i < 256; ++i) {
    auto share = std::get<pow::PoolJob>(*receiver.receive());
    EXPECT_TRUE(found.insert(share.nonce).second) << share.nonce;
    const auto index = share.worker_label[1] - '0';
    EXPECT_EQ(static_cast<std::uint64_t>(index), (share.nonce - 256) % 4);
  }
  EXPECT_EQ(256u, *found.begin());
  EXPECT_EQ(511u, *found.rbegin());
  close_miner(std::move(miner));
  std::size_t more = 0;
  while (receiver.receive()) ++more;
  EXPECT_EQ(0u, more);
  std::size_t warnings = 0;
  for (int i = 0; i < 4; ++i) {
    warnings += count_lines(logger, Level::Warn,
                            "CPU #" + std::to_string(i) +
                                " CPU: Nonce space of job 0 is used up; waiting for new work");
  }
  EXPECT_EQ(1u, warnings);  // one per job, not one per worker
}

// Two nonces for eight workers: six start beyond the space; still one warning.
TEST(Miner, WorkersBeyondASmallNonceSpaceWarnOnce) {
  testing::CaptureLogger logger;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(0);
  auto miner = create_miner(std::move(sender), capstash_config(8));
  ASSERT_TRUE(process_block(miner, pow::MiningBlock(capstash_job("a", 3, max_target(), 1))));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(receiver.receive());
  close_miner(std::move(miner));
  std::size_t warnings = 0;
  for (const auto& line : logger.lines()) {
    warnings += line.level == Level::Warn && line.message.find("is used up") != std::string::npos;
  }
  EXPECT_EQ(1u, warnings);
}

// The same work handed over again (a start-up re-send, or the switch back
// from a dev-fee job) goes on from where each worker was: no share twice.
// Batches of 64 nonces, every one a find: the hand-over comes in the second
// batch, after a few hundred finds passed one by one to the test, not tens
// of thousands (a nice-19 worker on a loaded machine takes each in turn).
TEST(CpuWorker, WorkHandedOverAgainResumes) {
  enum class Between { Nothing, OtherJob, Pause };
  for (Between between : {Between::Nothing, Between::OtherJob, Between::Pause}) {
    SCOPED_TRACE(static_cast<int>(between));
    constexpr std::uint64_t kBatch = 64;
    LoneWorker w(1, kBatch);
    constexpr std::uint64_t kNonces = 4 * kBatch;
    auto job = capstash_job("a", 8, max_target(), kNonces - 1);
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
    w.start();
    std::set<std::uint64_t> found;
    auto take = [&] {
      auto got = w.receiver->receive_for(drovik::testing::kPatience);
      if (got.status != RecvStatus::Item) throw std::runtime_error("no share");
      auto share = std::get<pow::PoolJob>(*got.item);
      if (share.job_id != "b") {
        EXPECT_TRUE(found.insert(share.nonce).second) << "nonce " << share.nonce << " sent twice";
      }
      return share;
    };
    for (int i = 0; i < 100; ++i) take();
    if (between == Between::OtherJob) {
      ASSERT_TRUE(w.cell.publish(LoneWorker::job(capstash_job("b", 9, max_target()))));
      while (take().job_id != "b") {
      }
    } else if (between == Between::Pause) {
      ASSERT_TRUE(w.cell.publish(Pause{}));
    }
    auto again = job;
    again.job_id = "a2";  // a new record of the same work
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(
        again, {job.pre_pow_hash, job.timestamp, job.target, job.nonce_mask, job.nonce_fixed},
        Algorithm::Capstash, 7)));
    while (found.size() < kNonces) {
      if (take().job_id == "b") continue;  // queued before the switch back
    }
    // Used up now: the same work once more starts nothing.
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
    w.finish();
    EXPECT_TRUE(w.result);
    while (auto left = w.receiver->try_receive()) {
      const auto nonce = std::get<pow::PoolJob>(*left).nonce;
      EXPECT_TRUE(std::get<pow::PoolJob>(*left).job_id == "b" || found.insert(nonce).second)
          << "nonce " << nonce << " sent twice";
    }
  }
}

// A target published right after a job, before the worker took the job:
// the worker still mines the job, with the new target.
TEST(CpuWorker, TargetRightAfterNewWorkKeepsTheJob) {
  LoneWorker w(0);
  auto job = capstash_job("a", 4, pow::U256{});  // nothing meets target 0
  ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
  ASSERT_TRUE(w.cell.publish(Target{max_target()}));
  w.start();
  auto share = w.receiver->receive();
  ASSERT_TRUE(share);
  EXPECT_EQ("a", std::get<pow::PoolJob>(*share).job_id);
  EXPECT_EQ(max_target(), std::get<pow::PoolJob>(*share).target);
  w.finish();
}

// A target change in the middle of a job neither restarts the nonces nor
// revives a job whose nonces are used up.
TEST(CpuWorker, TargetChangeMidJobHashesNoNonceTwice) {
  // Batches of 64: a few hundred finds, taken one by one. The worker blocks
  // on its second share.
  constexpr std::uint64_t kBatch = 64;
  LoneWorker w(1, kBatch);
  constexpr std::uint64_t kNonces = 4 * kBatch;
  auto job = capstash_job("a", 5, max_target(), kNonces - 1);
  ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
  w.start();
  std::set<std::uint64_t> found;
  found.insert(std::get<pow::PoolJob>(*w.receiver->receive()).nonce);
  ASSERT_TRUE(w.cell.publish(Target{max_target()}));
  while (found.size() < kNonces) {
    auto nonce = std::get<pow::PoolJob>(*w.receiver->receive()).nonce;
    ASSERT_TRUE(found.insert(nonce).second) << "nonce " << nonce << " hashed twice";
  }
  ASSERT_TRUE(w.cell.publish(Target{max_target()}));  // folds into the used-up job
  w.finish();
  EXPECT_TRUE(w.result);
  EXPECT_FALSE(w.receiver->try_receive());
}

// A Pause published after a find stops the worker at its next find, not at
// the batch's end; a Close ends the thread after the batch in hand, and a
// Target with no job in hand is no job. Batches of a few nonces, so that the
// test hands over a few shares, not thousands.
TEST(CpuWorker, PauseAfterAFindCloseAndTargetBetweenBatches) {
  constexpr std::uint64_t kBatch = 8;
  {
    SCOPED_TRACE("Pause");
    // Every nonce a find and room for one share: when the test has taken the
    // first, the worker holds at most one more in the channel and one in its
    // send, so no clock decides anything. It counts its hashes as it stops,
    // and each was a find: the wait ends once every one was taken.
    LoneWorker w(1);
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(capstash_job("a", 10, max_target()))));
    w.start();
    ASSERT_TRUE(w.receiver->receive());
    ASSERT_TRUE(w.cell.publish(Pause{}));
    std::uint64_t after = 0;
    ASSERT_TRUE(testing::eventually([&] {
      while (auto share = w.receiver->try_receive()) {
        EXPECT_EQ("a", std::get<pow::PoolJob>(*share).job_id);
        ++after;
      }
      const std::uint64_t hashes = w.hashes->load();
      return hashes > 0 && hashes == 1 + after;
    }));
    EXPECT_LE(after, 2u);
    // Paused, it hashed nothing more: the next job's find (one nonce) is next.
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(capstash_job("b", 13, max_target(), 0))));
    auto next = w.receiver->receive();
    ASSERT_TRUE(next);
    EXPECT_EQ("b", std::get<pow::PoolJob>(*next).job_id);
    w.receiver.reset();  // a worker still on job a must not block the close
    w.finish();
    EXPECT_TRUE(w.result);
    EXPECT_EQ(after + 2, w.hashes->load());
  }
  {
    SCOPED_TRACE("Close");
    testing::CaptureLogger logger;
    LoneWorker w(0, kBatch);
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(capstash_job("a", 11, pow::U256{}))));
    w.start();
    ASSERT_TRUE(testing::eventually([&] { return w.hashes->load() > 0; }));
    w.finish();  // published while a batch runs
    EXPECT_TRUE(w.result);
    EXPECT_EQ(0u, w.hashes->load() % kBatch);
    EXPECT_TRUE(logger.contains(Level::Info, "CPU #0 CPU: Closing thread"));
  }
  {
    SCOPED_TRACE("Target while idle");
    LoneWorker w(0, kBatch);
    w.start();
    // Parked on the cell once it has taken the cell's first command.
    ASSERT_TRUE(testing::eventually([&] {
      if (w.tid == 0) return false;
      const auto look = test::look_at_thread(w.tid);
      return look && look->sleeping;
    }));
    const std::uint64_t parks = test::look_at_thread(w.tid)->parks;
    ASSERT_TRUE(w.cell.publish(Target{max_target()}));
    // Woken by the Target, and parked again: it has taken it.
    ASSERT_TRUE(testing::eventually([&] {
      const auto look = test::look_at_thread(w.tid);
      return look && look->sleeping && look->parks > parks;
    }));
    EXPECT_EQ(0u, w.hashes->load());
    // The next job keeps its own target (0: nothing meets it).
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(capstash_job("a", 12, pow::U256{}))));
    ASSERT_TRUE(testing::eventually([&] { return w.hashes->load() >= 2 * kBatch; }));
    w.finish();
    EXPECT_FALSE(w.receiver->try_receive());
  }
}

// Every hash a find and room for one in the channel: when the test takes a
// find, the worker holds at most one more in the channel and one in its
// send. A command published then takes effect at its next find: at most
// those two follow on the old terms, not the rest of the batch of 4,096
// nonces. New work starts on its own nonces; a target, or the same work
// handed over again, goes on with the cursor, no nonce twice or skipped.
TEST(CpuWorker, ACommandAfterAFindTakesEffectAtTheNext) {
  pow::U256 other_target = max_target();
  other_target.limbs[0] -= 1;  // every hash still meets it
  const auto job = capstash_job("a", 20, max_target());
  auto again = job;
  again.job_id = "a2";  // a new record of the same work
  struct Case {
    const char* name;
    WorkerCommand command;
    std::function<bool(const pow::PoolJob&)> on_new_terms;
    bool same_work;
  };
  Case cases[] = {
      {"NewWork", LoneWorker::job(capstash_job("b", 21, max_target())),
       [](const pow::PoolJob& share) { return share.job_id == "b"; }, false},
      {"Target", Target{other_target},
       [&](const pow::PoolJob& share) { return share.target == other_target; }, true},
      {"SameWorkAgain",
       LoneWorker::job(
           again, {job.pre_pow_hash, job.timestamp, job.target, job.nonce_mask, job.nonce_fixed},
           Algorithm::Capstash, 7),
       [](const pow::PoolJob& share) { return share.job_id == "a2"; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoneWorker w(1);
    ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
    w.start();
    std::vector<pow::PoolJob> finds;
    auto take = [&] {
      auto got = w.receiver->receive_for(testing::kPatience);
      if (got.status != RecvStatus::Item) throw std::runtime_error("no share");
      finds.push_back(std::get<pow::PoolJob>(*got.item));
      return c.on_new_terms(finds.back());
    };
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(take());
    ASSERT_TRUE(w.cell.publish(std::move(c.command)));
    std::size_t old_terms = 0;
    while (!take()) ++old_terms;
    EXPECT_LE(old_terms, 2u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(take());
    w.receiver.reset();  // the worker's last find must not block the close
    w.finish();
    EXPECT_TRUE(w.result);
    // One worker of one: its nonces are its cursor.
    std::uint64_t next = 0;
    bool switched = false;
    for (const auto& share : finds) {
      if (!c.same_work && !switched && c.on_new_terms(share)) {
        switched = true;
        next = 0;
      }
      EXPECT_EQ(next++, share.nonce) << share.job_id;
    }
  }
}

// Every hash a find and nobody taking them: the worker soon waits in its
// send. The miner's close (`closing`, then Close) ends that wait and the
// batch at once, so at most that one find is dropped: the rest of the batch
// of 4,096 nonces is not hashed, each a find to copy and drop. Each find
// shares the job's transactions, however large.
TEST(CpuWorker, TheMinersCloseEndsABatchOfFinds) {
  LoneWorker w(1);
  auto job = capstash_job("a", 14, max_target());
  job.capstash_work->block_suffix = pow::CapstashBlockSuffix{
      {0x03}, pow::Shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4 << 20, 0xab))};
  const auto* transactions = job.capstash_work->block_suffix->transactions.get();
  ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
  w.start();
  auto first = w.receiver->receive_for(testing::kPatience);
  ASSERT_EQ(RecvStatus::Item, first.status);
  w.found_share_sender->closing.request_stop();
  w.finish();
  EXPECT_TRUE(w.result);
  EXPECT_LE(w.found_share_sender->dropped_at_close.load(), 1u);
  // The find taken, one in the channel and the one dropped at most.
  EXPECT_LE(w.hashes->load(), 3u);
  std::vector<pow::MiningBlock> finds{std::move(*first.item)};
  while (auto more = w.receiver->try_receive()) finds.push_back(std::move(*more));
  for (const auto& found : finds) {
    const auto& work = *std::get<pow::PoolJob>(found).capstash_work;
    EXPECT_EQ(transactions, work.block_suffix->transactions.get());
  }
}

TEST(CpuWorker, ClosedCellEndsTheWorker) {
  testing::CaptureLogger logger;
  LoneWorker w(0);
  w.start();
  w.cell.close();
  w.thread.join();
  EXPECT_TRUE(w.result);  // idle: success after the channel error line
  EXPECT_TRUE(logger.contains(Level::Error, "CPU #0 CPU: Channel error: Channel is closed"));
}

// Every hash a find on a lost receiver: the first is logged in full, the
// others counted in one line, not one line each.
TEST(CpuWorker, LostReceiverLogsTheFirstFindCountsTheRestAndGoesOn) {
  testing::CaptureLogger logger;
  LoneWorker w(0);
  w.receiver.reset();
  auto job = capstash_job("a", 6, max_target(), 7);
  ASSERT_TRUE(w.cell.publish(LoneWorker::job(job)));
  w.start();
  // Close must not overtake the job.
  ASSERT_TRUE(testing::eventually([&] { return w.hashes->load() >= 8; }));
  w.finish();
  EXPECT_TRUE(w.result);
  report_dropped_finds(*w.found_share_sender);
  EXPECT_EQ(
      1u, count_lines(logger, Level::Error, "CPU #0 CPU: Failed submitting block: channel closed"));
  EXPECT_EQ(1u, count_containing(logger, Level::Error,
                                 "Failed submitting blocks: channel closed: 7 more in the last "));
  EXPECT_EQ(2u, count_containing(logger, Level::Error, ""));
}

// Worker threads of `miner` that have ended.
std::size_t threads_ended(Miner& miner) {
  std::size_t ended = 0;
  for (auto& worker : miner.worker_threads) {
    ended += worker.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  return ended;
}

// A back end that never returns is left behind at close, with an ERROR line.
TEST(Miner, ReadyReportsAndAHungWorkerAtClose) {
  testing::CaptureLogger logger;
  auto release = std::make_shared<std::atomic<bool>>(false);
  MinerConfig config;
  config.algorithm = Algorithm::Memhash;
  config.gpu_specs.resize(3);
  // All but the hung one have ended before the close, so the limit that
  // leaves it behind races no other thread.
  config.join_timeout = std::chrono::seconds(2);
  auto next = std::make_shared<std::atomic<int>>(0);
  config.gpu_worker_body = [next, release](GpuWorkerBundle bundle) -> Status {
    const int me = (*next)++;
    bundle.ready.send(me == 1);  // the second back end fails
    if (me == 1) return Error{"no device"};
    if (me == 2) {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  const std::size_t left_before = threads_left_behind();
  auto miner = create_miner(std::move(sender), std::move(config));
  EXPECT_EQ(2u, miner.ready_workers);
  EXPECT_TRUE(logger.contains(Level::Warn,
                              "2 of 3 GPU workers initialized; 1 failed during initialization"));
  ASSERT_TRUE(testing::eventually([&] { return threads_ended(miner) == 2; }));
  close_miner(std::move(miner));
  EXPECT_TRUE(logger.contains(Level::Error,
                              "Worker did not stop within 2s after Close; leaving it behind"));
  EXPECT_TRUE(logger.contains(Level::Error, "Error when closing Worker: no device"));
  EXPECT_EQ(left_before + 1, threads_left_behind());  // plug-in code may still be running
  release->store(true);
}

// A worker whose body throws is told at once, naming what it threw, and the
// close finds that as the worker's error.
TEST(Miner, AWorkerThatThrowsIsToldAtOnceAndAtClose) {
  testing::CaptureLogger logger;
  MinerConfig config;
  config.algorithm = Algorithm::Memhash;
  config.gpu_specs.resize(1);
  config.gpu_worker_body = [](GpuWorkerBundle bundle) -> Status {
    bundle.ready.send(true);
    throw std::runtime_error("back end exploded");
  };
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  auto miner = create_miner(std::move(sender), std::move(config));
  EXPECT_TRUE(testing::eventually(
      [&] { return logger.contains(Level::Error, "Worker thread failed: back end exploded"); }));
  close_miner(std::move(miner));
  EXPECT_EQ(1u, count_lines(logger, Level::Error,
                            "Error when closing Worker: Worker thread failed: back end exploded"));
}

// Workers blocked on a full found-share channel (nobody takes shares any
// more) still see Close: the close neither waits out the join limit nor
// leaves them behind.
TEST(Miner, WorkersBlockedOnAFullShareChannelStopAtClose) {
  testing::CaptureLogger logger;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  auto config = capstash_config(2);
  // Only a worker that never stops reaches it: nice-19 workers beside busy
  // processes take seconds to be scheduled at all.
  config.join_timeout = drovik::testing::kPatience;
  const auto others = test::thread_ids();
  auto miner = create_miner(std::move(sender), std::move(config));
  ASSERT_TRUE(process_block(miner, pow::MiningBlock(capstash_job("a", 7, max_target()))));
  // Every nonce is a find: after the first share both workers wait for room.
  ASSERT_EQ(RecvStatus::Item, receiver.receive_for(drovik::testing::kPatience).status);
  std::vector<pid_t> workers;
  std::ranges::set_difference(test::thread_ids(), others, std::back_inserter(workers));
  ASSERT_EQ(2u, workers.size());
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(testing::eventually([&] { return test::all_parked(workers, seen); }));
  const std::size_t left_before = threads_left_behind();
  close_miner(std::move(miner));
  EXPECT_EQ(left_before, threads_left_behind());
  EXPECT_FALSE(logger.contains(Level::Error,
                               "Worker did not stop within 120s after Close; leaving it behind"));
  // The finds dropped at the close are no error: one DEBUG line counts them.
  EXPECT_EQ(0u, count_containing(logger, Level::Error, ""));
  EXPECT_EQ(1u,
            count_containing(logger, Level::Debug, " found shares dropped: the miner is closing"));
}

// The wait for the GPU workers' ready reports, over fake back ends. The
// test decides when the limit has passed: once every report has been sent
// and every hung back end hangs, so that no report can still be on its way.
TEST(Miner, ReadyWaitOutcomes) {
  using namespace std::chrono_literals;
  enum class Body { Ready, Fails, EndsSilently, Hangs };
  struct Case {
    const char* name;
    std::vector<std::pair<Body, std::chrono::milliseconds>> bodies;  // what, after how long
    std::chrono::milliseconds limit;
    std::uint64_t ready;
    Level level;
    std::string line;
  };
  const Case cases[] = {
      {"time-out",
       {{Body::Ready, 0ms}, {Body::Hangs, 0ms}},
       100ms,
       1,
       Level::Warn,
       "Timed out waiting 0s for GPU worker initialization (1 of 2 reported). Starting watchdog "
       "only for initialized workers."},
      {"closed channel",
       {{Body::Ready, 0ms}, {Body::EndsSilently, 0ms}},
       10s,
       1,
       Level::Warn,
       "GPU worker ready channel closed unexpectedly (1 of 2 reported). Starting watchdog only "
       "for initialized workers."},
      {"all failed",
       {{Body::Fails, 0ms}, {Body::Fails, 0ms}},
       10s,
       0,
       Level::Error,
       "No usable GPU workers initialized; miner will not subscribe to a pool or node"},
      // The limit counts per report: three reports 400 ms apart all arrive
      // although together they take longer than the limit, each receive
      // being given the whole limit.
      {"limit per receive",
       {{Body::Ready, 400ms}, {Body::Ready, 800ms}, {Body::Ready, 1200ms}},
       1s,
       3,
       Level::Info,
       "All GPU workers initialized; watchdog will start after first mining job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    // What the workers use, theirs as much as the test's.
    struct Shared {
      std::vector<std::pair<Body, std::chrono::milliseconds>> bodies;
      std::atomic<std::size_t> next{0};
      std::atomic<std::size_t> settled{0};  // reports sent and hangs begun
      std::atomic<bool> release{false};
    };
    auto shared = std::make_shared<Shared>();
    shared->bodies = c.bodies;
    const auto count = [&c](std::initializer_list<Body> kinds) {
      return static_cast<std::size_t>(
          std::count_if(c.bodies.begin(), c.bodies.end(), [&](const auto& body) {
            return std::find(kinds.begin(), kinds.end(), body.first) != kinds.end();
          }));
    };
    const std::size_t hangs = count({Body::Hangs});
    const std::size_t settling = count({Body::Ready, Body::Fails, Body::Hangs});
    MinerConfig config;
    config.gpu_specs.resize(c.bodies.size());
    config.gpu_ready_timeout = c.limit;
    // Every worker ends at the close: only a hang reaches it.
    config.join_timeout = drovik::testing::kPatience;
    std::vector<std::chrono::steady_clock::duration> limits;  // one for each receive
    config.gpu_ready_receive = [&limits, shared, hangs, settling](
                                   Receiver<bool>& ready,
                                   std::chrono::steady_clock::duration limit) {
      limits.push_back(limit);
      RecvResult<bool> got{RecvStatus::Timeout, std::nullopt};
      (void)testing::eventually([&] {
        // Read before the receive: settled means every report is queued.
        const bool passed = hangs > 0 && shared->settled.load() == settling;
        got = ready.receive_for(std::chrono::seconds(0));
        return got.status != RecvStatus::Timeout || passed;
      });
      return got;
    };
    config.gpu_worker_body = [shared](GpuWorkerBundle bundle) -> Status {
      const auto [body, delay] = shared->bodies[shared->next++];
      std::this_thread::sleep_for(delay);
      if (body == Body::Hangs) {
        ++shared->settled;
        while (!shared->release.load()) std::this_thread::sleep_for(1ms);
        return {};
      }
      if (body == Body::EndsSilently) return {};
      bundle.ready.send(body == Body::Fails);
      bundle.ready.close();  // reported once; the channel closes when nobody else can
      ++shared->settled;
      if (body == Body::Fails) return Error{"no device"};
      while (auto command = bundle.receiver.receive()) {
        if (std::holds_alternative<Close>(*command)) break;
      }
      return {};
    };
    auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
    auto miner = create_miner(std::move(sender), std::move(config));
    EXPECT_EQ(c.ready, miner.ready_workers);
    EXPECT_TRUE(logger.contains(c.level, c.line));
    for (const auto limit : limits) EXPECT_EQ(c.limit, limit);
    shared->release.store(true);
    close_miner(std::move(miner));
    EXPECT_FALSE(logger.contains(Level::Error,
                                 "Worker did not stop within 120s after Close; "
                                 "leaving it behind"));
  }
}

TEST(Miner, NoWorkersWithoutSpecsOutsideCapstash) {
  testing::CaptureLogger logger;
  auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
  auto miner = create_miner(std::move(sender), MinerConfig{});
  EXPECT_EQ(0u, miner.ready_workers);
  EXPECT_TRUE(logger.contains(Level::Warn, "No GPU specs found, skipping GPU thread launch"));
  close_miner(std::move(miner));
  EXPECT_TRUE(logger.contains(Level::Debug,
                              "No live worker receiver for close command: Channel is closed"));
}

}  // namespace
}  // namespace drovik::miner
