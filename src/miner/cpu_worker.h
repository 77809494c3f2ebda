// The CPU worker thread: takes jobs from the command cell, hashes a batch of
// nonces (4096) at a time, counts the hashes and reports every find; commands
// are looked at between batches and after each find (whose send may wait
// long for room), so that new work, a target or a pause takes effect within
// one find. Once the miner closes (the found-share sender's `closing`), the
// batch ends at its next nonce and the worker only waits for its Close.
//
// Worker i of n hashes the cursor values i, i + n, i + 2n, ... of a job; a
// worker whose share of the job's nonce space is used up stops and waits for
// new work rather than hashing nonces again. Lines go to "drovik::miner" and
// begin "CPU #i CPU: ".
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "miner/command_cell.h"
#include "miner/counters.h"
#include "miner/found_share.h"

namespace drovik::miner {

inline constexpr std::uint64_t kCpuBatchNonces = 4096;

struct CpuWorkerBundle {
  std::shared_ptr<WorkerRegistry> worker_registry;
  std::shared_ptr<HashCounter> own_counter;
  WorkerCommandReceiver receiver;
  std::shared_ptr<FoundShareSender> found_share_sender;
  std::shared_ptr<HashCounter> hash_counter;
  std::uint64_t worker_index = 0;
  std::uint64_t worker_count = 1;
  // Nonces per batch, at least 1; tests take fewer, so that what happens
  // between batches comes after a few finds, not thousands.
  std::uint64_t batch_nonces = kCpuBatchNonces;
};

// Success on Close or when the cell closes while idle; the error "Channel is
// closed" when the cell closes while hashing.
Status cpu_worker_thread(CpuWorkerBundle bundle);

}  // namespace drovik::miner
