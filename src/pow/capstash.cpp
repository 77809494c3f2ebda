#include "pow/capstash.h"

#include <cstring>

#include "crypto/variant_choice.h"
#include "crypto/whirlpool.h"

namespace drovik::pow {

using crypto::whirlpool_detail::kTables;
using crypto::whirlpool_detail::load_be64;
using crypto::whirlpool_detail::round_rows;
using crypto::whirlpool_detail::store_be64;

namespace {

// Byte k (0 = most significant) of a row.
inline unsigned byte_of(uint64_t row, int k) {
  return (row >> (56 - 8 * k)) & 0xff;
}

// Round output row i reads byte k of input row (i - k) mod 8.
inline uint64_t term(const uint64_t in[8], int i, int k) {
  return kTables.t[k][byte_of(in[(i - k) & 7], k)];
}

// The nonce sits in the low four bytes of row 1 of the second block.
constexpr int kNonceRow = 1;
inline uint64_t nonce_bits(uint32_t nonce) {
  return __builtin_bswap32(nonce);
}

// Second block rows with the nonce bytes zero: header bytes 64-75, the nonce,
// 0x80, zeros, and the length 640 bits in the last row.
void second_block(const CapstashPrefix& prefix, uint64_t block[8]) {
  uint8_t bytes[64] = {};
  std::memcpy(bytes, prefix.data() + 64, 12);
  bytes[16] = 0x80;
  bytes[62] = 0x02;
  bytes[63] = 0x80;
  for (int i = 0; i < 8; ++i) block[i] = load_be64(bytes + 8 * i);
}

}  // namespace

namespace capstash_detail {
namespace {

void init_midstate(const CapstashPrefix& prefix, Midstate& m) {
  uint64_t h[8] = {};
  uint64_t block[8];
  for (int i = 0; i < 8; ++i) block[i] = load_be64(prefix.data() + 8 * i);
  crypto::whirlpool_detail::compress(h, block);

  second_block(prefix, block);
  uint64_t key[8], next[8];
  for (int i = 0; i < 8; ++i) {
    key[i] = h[i];
    m.state0[i] = block[i] ^ h[i];
  }
  for (int r = 0; r < 10; ++r) {
    round_rows(key, next);
    next[0] ^= kTables.rc[r];
    std::memcpy(key, next, sizeof(key));
    std::memcpy(m.round_key[r], key, sizeof(key));
  }

  // Round 1: only byte 4..7 of row 1 vary, reaching output rows 5, 6, 7, 0.
  for (int i = 0; i < 8; ++i) {
    m.round1[i] = m.round_key[0][i];
    for (int k = 0; k < 8; ++k) {
      const bool varies = ((i - k) & 7) == kNonceRow && k >= 4;
      if (!varies) m.round1[i] ^= term(m.state0, i, k);
    }
  }
  // Round 2: rows 1..4 of round 1's output do not depend on the nonce.
  for (int i = 0; i < 8; ++i) {
    m.round2[i] = m.round_key[1][i];
    for (int k = 0; k < 8; ++k) {
      const int src = (i - k) & 7;
      if (src >= 1 && src <= 4) m.round2[i] ^= term(m.round1, i, k);
    }
  }
  for (int j = 0; j < 4; ++j) m.fold[j] = h[j] ^ h[j + 4] ^ block[j] ^ block[j + 4];

  for (int r = 0; r < 10; ++r) {
    for (int i = 0; i < 8; ++i) store_be64(m.round_key_bytes[r] + 8 * i, m.round_key[r][i]);
  }
  for (int i = 0; i < 8; ++i) {
    store_be64(m.state0_bytes + 8 * i, m.state0[i]);
    store_be64(m.feed_forward_bytes + 8 * i, h[i] ^ block[i]);
  }
}

constexpr Kernel kTablesKernel{"tables", hash_tables};
constexpr Kernel kAvx512Kernel{"avx512", hash_avx512};
constexpr crypto::Variant<const Kernel*> kVariants[] = {
    {&kTablesKernel, 0}, {&kAvx512Kernel, crypto::kCpuAvx512VbmiGfni}};

const Kernel& chosen_kernel() {
  static const Kernel& kernel = *crypto::fastest_variant(kVariants);
  return kernel;
}

}  // namespace

size_t available_kernels(const Kernel** out, size_t max) {
  return crypto::supported_variants(kVariants, out, max);
}

Hash32 hash_tables(const Midstate& m, uint32_t nonce) {
  const uint64_t nb = nonce_bits(nonce);
  const uint64_t row1 = m.state0[kNonceRow] ^ nb;
  const auto& t = kTables.t;
  uint64_t s[8], u[8];

  // Round 1: the nonce's four bytes.
  s[1] = m.round1[1];
  s[2] = m.round1[2];
  s[3] = m.round1[3];
  s[4] = m.round1[4];
  s[5] = m.round1[5] ^ t[4][byte_of(row1, 4)];
  s[6] = m.round1[6] ^ t[5][byte_of(row1, 5)];
  s[7] = m.round1[7] ^ t[6][byte_of(row1, 6)];
  s[0] = m.round1[0] ^ t[7][byte_of(row1, 7)];

  // Round 2: the terms read from rows 5, 6, 7 and 0.
  for (int i = 0; i < 8; ++i) {
    uint64_t v = m.round2[i];
    for (int k = 0; k < 8; ++k) {
      const int src = (i - k) & 7;
      if (src == 0 || src >= 5) v ^= term(s, i, k);
    }
    u[i] = v;
  }

  // Rounds 3..10 in full.
  for (int r = 2; r < 10; r += 2) {
    round_rows(u, s);
    for (int i = 0; i < 8; ++i) s[i] ^= m.round_key[r][i];
    round_rows(s, u);
    for (int i = 0; i < 8; ++i) u[i] ^= m.round_key[r + 1][i];
  }

  // Digest rows j and j + 4 fold together; only block row 1 carries the nonce.
  Hash32 out;
  for (int j = 0; j < 4; ++j) {
    uint64_t v = u[j] ^ u[j + 4] ^ m.fold[j];
    if (j == kNonceRow) v ^= nb;
    store_be64(out.data() + 8 * j, v);
  }
  return out;
}

}  // namespace capstash_detail

CapstashJob::CapstashJob(const CapstashPrefix& prefix) : prefix_(prefix) {
  capstash_detail::init_midstate(prefix, midstate_);
}

Hash32 capstash_hash(const CapstashJob& job, uint32_t nonce) {
  return capstash_detail::chosen_kernel().hash(job.midstate(), nonce);
}

Hash32 capstash_hash(const CapstashPrefix& prefix, uint32_t nonce) {
  uint8_t header[80];
  std::memcpy(header, prefix.data(), prefix.size());
  std::memcpy(header + 76, &nonce, 4);  // little-endian host
  uint8_t digest[64];
  crypto::whirlpool(header, sizeof(header), digest);
  Hash32 out;
  for (int i = 0; i < 32; ++i) out[i] = digest[i] ^ digest[i + 32];
  return out;
}

}  // namespace drovik::pow
