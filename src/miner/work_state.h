// The per-job state that the job intake builds once and every worker copies:
// share target, proof-of-work prefix, nonce space, the per-algorithm
// preparation, the shared nonce cursors and the job's record.
//
// A WorkState is a value; a copy shares by reference count only the job's
// `MiningBlock`, the hoohash matrix and the two nonce cursors, so each worker
// may change its own copy's target without touching the others. The shared
// block is never changed in place (`set_work_target` gives a flat job's state
// a block of its own).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/status.h"
#include "miner/precompute.h"
#include "pow/algorithm.h"
#include "pow/mining_block.h"
#include "pow/u256.h"

namespace drovik::miner {

using pow::Algorithm;
using pow::MiningBlock;
using pow::U256;

struct WorkState {
  U256 target{};
  WorkPrecompute precomputed;
  std::uint64_t state_id = 0;
  std::array<std::uint8_t, 72> pow_prefix{};  // pre-PoW hash ‖ LE64 timestamp ‖ 32 zero bytes
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
  std::uint64_t timestamp = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> capstash_nonce_cursor;  // Capstash jobs only
  std::shared_ptr<std::atomic<std::uint64_t>> pearl_nonce_cursor;     // Pearl jobs only
  std::shared_ptr<const MiningBlock> block;
  Algorithm algorithm = Algorithm::Memhash;
  std::optional<std::array<std::uint8_t, 112>> xelis_work;
  std::optional<std::array<std::uint8_t, 76>> capstash_header;
  std::optional<std::array<std::uint8_t, 76>> pearl_header;
  // Set by the first worker that finds the job's nonce space used up, so the
  // job gets one warning, not one per worker.
  std::shared_ptr<std::atomic<bool>> used_up_reported;
};

// What makes two jobs the same work: hashing one nonce gives the same result
// in both. A job handed over again (the same work under a new record or
// target) is recognised by it and resumed where it was left.
struct WorkIdentity {
  Algorithm algorithm = Algorithm::Memhash;
  std::array<std::uint8_t, 72> pow_prefix{};
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
  std::optional<std::array<std::uint8_t, 112>> xelis_work;
  std::optional<std::array<std::uint8_t, 76>> capstash_header;
  std::optional<std::array<std::uint8_t, 76>> pearl_header;

  friend bool operator==(const WorkIdentity&, const WorkIdentity&) = default;
};

WorkIdentity work_identity(const WorkState& state);

// The job values the intake derives from a block (a flat job's own fields, or
// for a template its header hash and the values of its header).
struct JobValues {
  std::array<std::uint8_t, 32> pre_pow_hash{};
  std::uint64_t timestamp = 0;
  U256 target{};
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
};

// Fails with "CapStash stratum work is missing the 80-byte header prefix" or
// "XelisHash stratum work is missing extranonce/public key" when the job lacks
// its algorithm's data, and with a clear text for an algorithm whose CPU
// preparation is not available.
Expected<WorkState> build_work_state(const JobValues& values, std::uint64_t state_id,
                                     Algorithm algorithm, MiningBlock block);
// The same around a record the caller may hold too (never null): shared, not
// copied.
Expected<WorkState> build_work_state(const JobValues& values, std::uint64_t state_id,
                                     Algorithm algorithm, std::shared_ptr<const MiningBlock> block);

// Start of a Pearl job's nonce cursor: a multiple of 512 whose 512-nonce range
// stays within `nonce_mask`; 0 for masks below 1024. `clock_ns` is the system
// clock in nanoseconds since 1970.
std::uint64_t pearl_nonce_start(std::uint64_t state_id, std::uint64_t nonce_mask,
                                std::uint64_t nonce_fixed, std::uint64_t clock_ns);

// Replaces the state's target and, for a flat job, the job's target in a copy
// of the record that becomes this state's own, so other holders keep theirs.
// A template's block is left shared: only the state's target changes.
void set_work_target(WorkState& state, const U256& target);

}  // namespace drovik::miner
