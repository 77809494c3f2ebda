// Jobs, share checks and a one-thread harness for the GPU worker tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "miner/command_cell.h"
#include "miner/cpu_hashers.h"
#include "miner/gpu_worker.h"
#include "miner/work_state.h"
#include "plugins/test_backend.h"
#include "pow/mining_block.h"
#include "support/run_time.h"

namespace drovik::test {

using miner::Algorithm;
using pow::U256;

// The three lower limbs are all ones, so the most significant limb, `limbs[3]`, in effect decides
// alone whether a hash meets the target.
inline U256 target_with_top(std::uint64_t top) {
  U256 t;
  t.limbs = {~0ULL, ~0ULL, ~0ULL, top};
  return t;
}
inline U256 max_target() {
  return target_with_top(~0ULL);
}
// About one hash in `one_in` meets it.
inline U256 easy_target(std::uint64_t one_in) {
  // For `one_in` = 64 the top limb is 0x03FFFFFFFFFFFFFF, so a hash passes when its six highest
  // bits are zero. 1 gives `max_target()`; 0 would divide by zero.
  return target_with_top(~0ULL / one_in);
}

// A pool job that every algorithm can mine.
inline pow::PoolJob pool_job(std::string id, U256 target, std::uint64_t nonce_mask = ~0ULL,
                             std::uint64_t nonce_fixed = 0, std::uint8_t seed = 1) {
  // The fields of the different algorithms are all filled in, so a test can switch algorithm
  // without another job. `seed` varies the header bytes: jobs with different seeds are different
  // work, not one job handed over again.
  pow::PoolJob job;
  job.job_id = std::move(id);
  // Seed 1 gives bytes 7 to 38, seed 2 gives 14 to 45; larger seeds wrap at 256.
  for (int i = 0; i < 32; ++i) job.pre_pow_hash[i] = static_cast<std::uint8_t>(seed * 7 + i);
  job.timestamp = 1700000000000ULL + seed;
  job.target = target;
  job.nonce_mask = nonce_mask;
  job.nonce_fixed = nonce_fixed;
  pow::CapstashWork work;
  for (std::size_t i = 0; i < work.header_prefix.size(); ++i) {
    work.header_prefix[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  work.ntime = "6553f100";
  job.capstash_work = work;
  std::array<std::uint8_t, 64> xelis{};
  xelis.fill(static_cast<std::uint8_t>(0x40 + seed));
  job.xelis_job = xelis;
  return job;
}

inline std::unique_ptr<miner::WorkState> work_state(const pow::PoolJob& job, Algorithm algorithm,
                                                    std::uint64_t state_id = 1) {
  auto state = miner::build_work_state(
      {job.pre_pow_hash, job.timestamp, job.target, job.nonce_mask, job.nonce_fixed}, state_id,
      algorithm, job);
  // gtest's ASSERT macros need a void function, so a job that cannot be built throws, which gtest
  // reports as a failure of the test.
  if (!state) throw std::runtime_error(state.error().message);
  return std::make_unique<miner::WorkState>(std::move(*state));
}

// The worker gets its own copy of the state, but the nonce cursors are shared pointers: a test
// that keeps `state` sees the worker's reservations through them.
inline miner::WorkerCommand new_work(const miner::WorkState& state) {
  return miner::NewWork{std::make_unique<miner::WorkState>(state)};
}

// The share re-hashed on the CPU meets the job's target (Pearl: carries the
// test back end's proof of its nonce).
inline ::testing::AssertionResult share_is_valid(const miner::WorkState& job,
                                                 const pow::PoolJob& share) {
  // Nonce 255 must carry "proof-00000000000000ff". A share with no proof at all compares unequal
  // and fails too.
  if (job.algorithm == Algorithm::Pearl) {
    char proof[40];
    std::snprintf(proof, sizeof proof, "proof-%016llx",
                  static_cast<unsigned long long>(share.nonce));
    if (share.pearl_proof == std::string(proof)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pearl share without its proof";
  }
  U256 value{};
  pow::Hash32 bytes{};
  // `job.precomputed` selects the CPU hasher. The target compared below is the job's own, not the
  // one the share carries.
  std::visit([&](const auto& p) { miner::cpu_hasher(job, p).hash(share.nonce, value, bytes); },
             job.precomputed);
  if (pow::meets_target(value, job.target)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "nonce " << share.nonce << " misses the target";
}

using drovik::testing::eventually;

// Counts lines that start with `prefix`, so "test: launch 1" also counts "test: launch 100".
inline std::size_t journal_count(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& line : test_backend::journal_lines()) n += line.rfind(prefix, 0) == 0;
  return n;
}

// One GPU worker thread on its own cell, found-share channel and counters.
struct GpuHarness {
  explicit GpuHarness(const test_backend::Config& config, std::size_t capacity = 1000) {
    // The journal outlives a harness; clearing it makes the counts start from zero for this one.
    test_backend::clear_journal();
    auto [s, r] = make_channel<pow::MiningBlock>(capacity);
    auto [rs, rr] = make_channel<bool>(0);
    found.emplace(std::move(r));
    ready.emplace(std::move(rr));
    std::shared_ptr<plugin_abi::GpuWorkerSpec> entry(
        test_backend::make_entry(config, 0).release(),
        plugin_abi::Release<plugin_abi::GpuWorkerSpec>{});
    // The counters, registry and fleet are shared with the harness, so tests can read them after
    // the worker has consumed the bundle. The short delays double from 1 ms and stop at 4 ms,
    // giving pauses of 1, 2, 4, 4. The callback holds `this`, so the harness must stay where it
    // was built.
    bundle.emplace(
        miner::GpuWorkerBundle{std::move(rs),
                               std::move(entry),
                               registry,
                               own,
                               cell.new_receiver(),
                               std::make_shared<miner::FoundShareSender>(std::move(s)),
                               hashes,
                               [this] { ++exhausted; },
                               fleet,
                               {std::chrono::milliseconds(1), std::chrono::milliseconds(4)},
                               {std::chrono::milliseconds(1), std::chrono::milliseconds(4)},
                               nullptr,
                               miner::kGpuSteadyMining,
                               std::nullopt});
  }
  // A failed ASSERT can leave a test with the worker still running. It must be closed and joined
  // before the members it uses go away; `result` is invalid if it never started or was already
  // waited for.
  ~GpuHarness() {
    if (result.valid()) (void)finish();
  }
  // The new thread moves the bundle out, so change its fields before this call and start only
  // once.
  void start() {
    result = std::async(std::launch::async,
                        [this] { return miner::gpu_worker_thread(std::move(*bundle)); });
  }
  Status wait() {
    // A future from `std::async` blocks in its destructor until the thread ends, so a stuck worker
    // would hang the test run; aborting ends it.
    if (result.wait_for(drovik::testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "GPU worker did not end";
      std::abort();
    }
    // `get` empties the future, so a worker can be waited for only once.
    return result.get();
  }
  Status finish() {
    (void)cell.publish(miner::Close{});
    return wait();
  }
  // The worker has put its counter in the registry (under the registry's lock).
  bool registered() {
    std::lock_guard lock(registry->mutex);
    return !registry->counters.empty();
  }
  // Empty when no share comes in time. A solved node template is not a `PoolJob` and would throw
  // here.
  std::optional<pow::PoolJob> share() {
    auto block = found->receive_for(drovik::testing::kPatience);
    if (!block.item) return std::nullopt;
    return std::get<pow::PoolJob>(*block.item);
  }

  miner::CommandPublisher cell;
  std::optional<miner::GpuWorkerBundle> bundle;
  std::optional<Receiver<pow::MiningBlock>> found;
  std::optional<Receiver<bool>> ready;
  std::shared_ptr<miner::WorkerRegistry> registry = std::make_shared<miner::WorkerRegistry>();
  std::shared_ptr<miner::HashCounter> own = std::make_shared<miner::HashCounter>(0);
  std::shared_ptr<miner::HashCounter> hashes = std::make_shared<miner::HashCounter>(0);
  std::atomic<int> exhausted{0};
  std::atomic<int> gave_up{0};  // the worker alone: every give-up leaves none mining
  // Whether a give-up that leaves none mining ends the turn (the worker then
  // waits for Close) or not (it builds a new worker).
  std::atomic<bool> give_up_ends_turn{false};
  // The pause due after each give-up the fleet heard of.
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(pauses_mutex);
    return pauses_seen;
  }
  std::mutex pauses_mutex;
  std::vector<std::chrono::milliseconds> pauses_seen;
  // Built from `registry`, which must therefore be declared earlier. The callback runs on the
  // worker's thread, hence the mutex and atomics.
  std::shared_ptr<miner::GpuFleet> fleet = std::make_shared<miner::GpuFleet>(
      registry, nullptr,
      [this](std::string_view, std::string_view, std::chrono::milliseconds pause) {
        {
          std::lock_guard lock(pauses_mutex);
          pauses_seen.push_back(pause);
        }
        // Counted after the pause is stored: a test that has seen `gave_up` reach 2 finds both
        // pauses in `pauses()`.
        ++gave_up;
        return give_up_ends_turn.load();
      });
  std::future<Status> result;
};

// A config text that does not parse throws, so a mistyped test fails instead of running with other
// settings.
inline test_backend::Config backend(std::string_view text) {
  auto config = test_backend::parse_config(text);
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

}  // namespace drovik::test
