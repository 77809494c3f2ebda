// Memhash: the proof-of-work function of the memhash (and pearl) jobs, built
// from one-block BLAKE3 hashes. The 72-byte input prefix is absorbed once per
// job; a nonce then costs a few hundred one-block hashes on stack buffers.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/blake3.h"
#include "pow/u256.h"

namespace drovik::pow {

inline constexpr size_t kPowPrefixLen = 72;
// pre_pow_hash (32) | timestamp, 64-bit little-endian (8) | 32 zero bytes.
using PowPrefix = std::array<uint8_t, kPowPrefixLen>;

PowPrefix make_pow_prefix(const uint8_t pre_pow_hash[32], uint64_t timestamp);

// Per job: BLAKE3 of the 72-byte prefix as far as it goes without the nonce.
// Prefix and nonce are one 80-byte chunk, so this is the chaining value after
// its first block and the 8 prefix bytes of its second; a nonce then costs
// one compression and no copy of a whole hasher.
struct MemhashPrefix {
  uint32_t cv[8];
  uint8_t tail[8];
};
MemhashPrefix blake3_prefix_state(const PowPrefix& pow_prefix);

// The memhash result for one nonce. `prefix` is the job's state, `timestamp`
// the job's timestamp (the value inside the prefix). Pure, allocation-free,
// thread-safe. Read the result with u256_from_le_bytes.
Hash32 mem_hash(const MemhashPrefix& prefix, uint64_t timestamp, uint64_t nonce);

namespace memhash_detail {

// H: BLAKE3 of the prefix and the nonce, where the per-nonce work starts.
void prefix_hash(const MemhashPrefix& prefix, uint64_t nonce, uint8_t h[32]);

// Implementations of the per-nonce work after step 1 (H given): every one
// gives the same result; one is chosen per process.
using Finish = Hash32 (*)(const uint8_t h[32], uint64_t timestamp, uint64_t nonce);
struct Kernel {
  const char* name;
  Finish finish;
};
Hash32 finish_portable(const uint8_t h[32], uint64_t timestamp, uint64_t nonce);
Hash32 finish_avx2(const uint8_t h[32], uint64_t timestamp, uint64_t nonce);
Hash32 finish_avx512(const uint8_t h[32], uint64_t timestamp, uint64_t nonce);
// Every kernel this processor can run, the portable one first.
size_t available_kernels(const Kernel** out, size_t max);

}  // namespace memhash_detail
}  // namespace drovik::pow
