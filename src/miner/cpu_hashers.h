// Per-nonce hashing of the CPU workers, one small type per `WorkPrecompute`
// variant. A hasher is built once per batch from the worker's work state and
// hashes one nonce into the 256-bit value compared with the target and, where
// the algorithm has them, the 32 proof-of-work bytes. Nothing is allocated.
//
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "miner/work_state.h"
#include "pow/capstash.h"
#include "pow/cryptix.h"
#include "pow/hoohash.h"
#include "pow/memhash.h"
#include "pow/xelishash.h"

namespace drovik::miner {

class MemhashCpuHasher {
 public:
  static constexpr bool kGivesBytes = false;  // a memhash share carries no hash text
  MemhashCpuHasher(const WorkState& state, const Blake3Prefix& prefix)
      : hasher_(prefix.hasher), timestamp_(state.timestamp) {}
  void hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes) const {
    bytes = pow::mem_hash(hasher_, timestamp_, nonce);
    value = pow::u256_from_le_bytes(bytes.data());
  }

 private:
  const pow::MemhashPrefix& hasher_;
  std::uint64_t timestamp_;
};

class HoohashCpuHasher {
 public:
  static constexpr bool kGivesBytes = true;
  HoohashCpuHasher(const WorkState& state, const HoohashJob& matrix)
      : pow_prefix_(state.pow_prefix), matrix_(*matrix.matrix) {}
  void hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes) const {
    bytes = pow::hoohash_with_matrix(pow_prefix_, nonce, matrix_);
    value = pow::u256_from_le_bytes(bytes.data());
  }

 private:
  const std::array<std::uint8_t, 72>& pow_prefix_;
  const pow::HoohashMatrix& matrix_;
};

class CryptixCpuHasher {
 public:
  static constexpr bool kGivesBytes = true;
  CryptixCpuHasher(const WorkState&, const CryptixState& state) : job_(state.precomputed) {}
  void hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes) const {
    bytes = pow::cryptix_hash(job_, nonce);
    value = pow::u256_from_le_bytes(bytes.data());
  }

 private:
  const pow::CryptixPrecomputation& job_;
};

class CapstashCpuHasher {
 public:
  static constexpr bool kGivesBytes = true;
  CapstashCpuHasher(const WorkState&, const CapstashPrefix& prefix) : job_(*prefix.job) {}
  // Only the low 32 bits of the nonce enter the header.
  void hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes) const {
    bytes = pow::capstash_hash(job_, static_cast<std::uint32_t>(nonce));
    value = pow::u256_from_le_bytes(bytes.data());
  }

 private:
  const pow::CapstashJob& job_;
};

class XelisCpuHasher {
 public:
  static constexpr bool kGivesBytes = true;
  XelisCpuHasher(const WorkState& state, const XelisWork&) : input_(*state.xelis_work) {}
  // The hash is read as one big-endian number; the scratchpad is the thread's own.
  void hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes) const {
    pow::xelis_write_nonce(input_, nonce);
    bytes = pow::xelishash_v3(input_);
    value = pow::u256_from_be_chunks(bytes);
  }

 private:
  mutable pow::XelisInput input_;
};

// The hasher of each `WorkPrecompute` variant.
inline MemhashCpuHasher cpu_hasher(const WorkState& s, const Blake3Prefix& p) {
  return {s, p};
}
inline HoohashCpuHasher cpu_hasher(const WorkState& s, const HoohashJob& p) {
  return {s, p};
}
inline CryptixCpuHasher cpu_hasher(const WorkState& s, const CryptixState& p) {
  return {s, p};
}
inline XelisCpuHasher cpu_hasher(const WorkState& s, const XelisWork& p) {
  return {s, p};
}
inline CapstashCpuHasher cpu_hasher(const WorkState& s, const CapstashPrefix& p) {
  return {s, p};
}

// Bits of the nonce that reach the hash: Capstash headers carry only the low
// 32 bits.
inline std::uint64_t hashed_nonce_bits(Algorithm algorithm) {
  return algorithm == Algorithm::Capstash ? 0xFFFFFFFFULL : ~0ULL;
}

}  // namespace drovik::miner
