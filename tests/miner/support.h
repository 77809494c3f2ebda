// Jobs and helpers shared by the miner tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <memory>
#include <optional>
#include <thread>

#include "miner/cpu_worker.h"
#include "pow/capstash.h"
#include "pow/mining_block.h"

namespace drovik::miner::test {

// Supplies fixed jobs, targets and a node header, and runs a single CPU worker on them. Tests can
// recompute a nonce's hash value themselves and compare it with what the worker sends. LoneWorker
// builds the worker's bundle on construction, start() hands it to a thread, commands go in through
// `cell`, and finish() closes and joins, after which `result` can be read.
inline pow::PoolJob capstash_job(std::string id, std::uint8_t seed, pow::U256 target,
                                 std::uint64_t nonce_mask = 0xFFFFFFFF,
                                 std::uint64_t nonce_fixed = 0) {
  pow::PoolJob job;
  job.job_id = std::move(id);
  pow::CapstashWork work;
  for (std::size_t i = 0; i < work.header_prefix.size(); ++i) {
    // The sum is cut to one byte, so seed 9 starts at 279 - 256 = 23. As 31 is odd, different
    // seeds always give different prefixes.
    work.header_prefix[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  work.ntime = "6553f100";
  job.capstash_work = work;
  job.target = target;
  job.nonce_mask = nonce_mask;
  job.nonce_fixed = nonce_fixed;
  return job;
}

inline pow::U256 max_target() {
  pow::U256 t{};
  t.limbs = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  return t;
}

// About one hash in `one_in` meets it.
inline pow::U256 easy_target(std::uint64_t one_in) {
  pow::U256 t = max_target();
  // Only the top limb shrinks: 256 gives 0x00FFFFFFFFFFFFFF. `one_in` must not be zero, and 1
  // gives the maximum target.
  t.limbs[3] = ~0ULL / one_in;
  return t;
}

// The job must carry capstash work. Only the low 32 bits of the nonce are hashed, and the hash
// bytes are read as a little-endian number.
inline pow::U256 capstash_value(const pow::PoolJob& job, std::uint64_t nonce,
                                pow::Hash32* bytes_out = nullptr) {
  const auto bytes =
      pow::capstash_hash(job.capstash_work->header_prefix, static_cast<std::uint32_t>(nonce));
  if (bytes_out) *bytes_out = bytes;
  return pow::u256_from_le_bytes(bytes.data());
}

// A header whose texts all decode.
inline pow::RpcBlockHeader node_header() {
  pow::RpcBlockHeader h;
  h.set_version(1);
  h.set_hash_merkle_root(std::string(64, 'a'));
  h.set_accepted_id_merkle_root(std::string(64, 'b'));
  h.set_utxo_commitment(std::string(64, 'c'));
  h.set_timestamp(1700000000123);
  h.set_bits(0x1e7fffff);
  h.set_blue_work("ff");
  h.set_pruning_point(std::string(64, 'd'));
  return h;
}

// One CPU worker (index 0 of 1) on its own cell and found-share channel of
// `capacity` shares (0: unbounded), hashing `batch` nonces at a time.
struct LoneWorker {
  explicit LoneWorker(std::size_t capacity, std::uint64_t batch = kCpuBatchNonces) {
    auto [s, r] = make_channel<pow::MiningBlock>(capacity);
    receiver.emplace(std::move(r));
    bundle = CpuWorkerBundle{std::make_shared<WorkerRegistry>(),
                             std::make_shared<HashCounter>(0),
                             cell.new_receiver(),
                             std::make_shared<FoundShareSender>(std::move(s)),
                             std::make_shared<HashCounter>(0),
                             0,
                             1,
                             batch};
    // Shared copies are taken now because start() moves the bundle away, and tests still need
    // these objects afterwards.
    hashes = bundle->hash_counter;
    registry = bundle->worker_registry;
    found_share_sender = bundle->found_share_sender;
  }
  ~LoneWorker() {
    // Destroying a joinable std::thread would terminate the process, so a test that leaves early
    // is still joined here. After finish(), or without start(), there is nothing to do.
    if (thread.joinable()) finish();
  }
  void start() {
    // The bundle is moved out, so start() works once per object. The thread writes through `this`,
    // so the object has to outlive it.
    thread = std::thread([this] {
      tid = ::gettid();
      result = cpu_worker_thread(std::move(*bundle));
    });
  }
  void finish() {
    (void)cell.publish(Close{});
    // Close has to be published first, or the join could wait on a worker that was never told to
    // stop. The join also makes `result` visible to the caller.
    thread.join();
  }
  static WorkerCommand job(const pow::MiningBlock& block, const JobValues& values,
                           Algorithm algorithm, std::uint64_t state_id = 0) {
    auto state = build_work_state(values, state_id, algorithm, block);
    // A block that cannot be turned into work throws here, so the test stops at setup rather than
    // waiting on a worker without a job.
    if (!state) throw std::runtime_error(state.error().message);
    return NewWork{std::make_unique<WorkState>(std::move(*state))};
  }
  static WorkerCommand job(const pow::PoolJob& job, Algorithm algorithm = Algorithm::Capstash) {
    // The class name is needed because the parameter `job` hides the function.
    return LoneWorker::job(
        job, {job.pre_pow_hash, job.timestamp, job.target, job.nonce_mask, job.nonce_fixed},
        algorithm);
  }

  CommandPublisher cell;
  std::optional<CpuWorkerBundle> bundle;
  std::optional<Receiver<pow::MiningBlock>> receiver;
  std::shared_ptr<HashCounter> hashes;
  std::shared_ptr<WorkerRegistry> registry;
  // While this copy is held the sender stays alive, even after the worker has dropped its bundle.
  std::shared_ptr<FoundShareSender> found_share_sender;
  std::thread thread;
  std::atomic<pid_t> tid{0};  // the worker thread's, once it runs
  Status result;
};

}  // namespace drovik::miner::test
