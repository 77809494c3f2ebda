// The per-algorithm preparation of a job (`WorkPrecompute`) and the one switch
// that builds it. Everything that does not depend on the nonce is done here,
// once per job, on the job intake's thread.
//
// An algorithm's CPU path is its payload here, its case in
// `prepare_precompute` (precompute.cpp) and its hasher in cpu_hashers.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "common/status.h"
#include "crypto/blake3.h"
#include "pow/algorithm.h"
#include "pow/capstash.h"
#include "pow/cryptix.h"
#include "pow/hoohash.h"
#include "pow/memhash.h"
#include "pow/mining_block.h"

namespace drovik::miner {

// Memhash and Pearl: BLAKE3 after the 72-byte proof-of-work prefix.
struct Blake3Prefix {
  pow::MemhashPrefix hasher;
};
// Hoohash: the job's 64x64 matrix, row-major, shared by every worker.
struct HoohashJob {
  std::shared_ptr<const pow::HoohashMatrix> matrix;
};
// Cryptix: the job's 64x64 matrix of nibbles and its Keccak state with the
// nonce-free part of the input absorbed.
struct CryptixState {
  pow::CryptixPrecomputation precomputed;
};
// Xelishash: nothing beyond the state's `xelis_work`.
struct XelisWork {};
// Capstash: the hash's nonce-free precomputation of the header (whose bytes
// the work state keeps, once, in `capstash_header`).
struct CapstashPrefix {
  std::shared_ptr<const pow::CapstashJob> job;
};

// Tags 0 to 4 in this order.
using WorkPrecompute =
    std::variant<Blake3Prefix, HoohashJob, CryptixState, XelisWork, CapstashPrefix>;

// `pow_prefix`: pre-PoW hash ‖ LE64 timestamp ‖ 32 zero bytes. Errors: the
// Capstash and Xelishash missing-data texts, and a Cryptix job whose matrix
// cannot be built.
Expected<WorkPrecompute> prepare_precompute(pow::Algorithm algorithm,
                                            const std::array<std::uint8_t, 72>& pow_prefix,
                                            const pow::MiningBlock& block);

}  // namespace drovik::miner
