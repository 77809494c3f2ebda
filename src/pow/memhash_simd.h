// Memhash on eight lanes of 32-bit words: each lane runs one BLAKE3
// compression. The table chain and the folding chain run side by side in two
// lanes (the first step also hashes H | timestamp for the round count), and
// the eight hashes of a word-mixing round fill all eight lanes.
//
// Included by the instruction-set variants (AVX2, AVX-512VL); everything has
// internal linkage so that each variant keeps its own code.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "crypto/blake3.h"
#include "crypto/blake3_avx2_ops.h"
#include "crypto/blake3_impl.h"
#include "crypto/blake3_lanes.h"
#include "pow/memhash_core.h"
#include "pow/u256.h"

namespace drovik::pow::memhash_detail {
namespace {

using V = __m256i;
namespace b3 = crypto::blake3_detail;

inline V vadd(V a, V b) {
  return _mm256_add_epi32(a, b);
}
inline V vxor(V a, V b) {
  return _mm256_xor_si256(a, b);
}
inline V vset1(uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}

// The operations the shared BLAKE3 lane rounds need; AVX-512VL rotates in
// one instruction. The including file says which it is built for: the
// instruction set is set around its code, so no compiler macro tells.
#if defined(DROVIK_MEMHASH_AVX512VL)
struct LaneOps : b3::Avx2Ops {
  static V rot16(V x) { return _mm256_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm256_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm256_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm256_ror_epi32(x, 7); }
};
#else
using LaneOps = b3::Avx2Ops;
#endif

// One-block hashes (counter 0, flags start | end | root) of eight messages,
// word-sliced: m[i] holds message word i of every lane. out[i] = hash word i.
[[gnu::always_inline]] inline void hash8(const V m[16], V block_len, V out[8]) {
  V v[16] = {vset1(b3::kIv[0]),
             vset1(b3::kIv[1]),
             vset1(b3::kIv[2]),
             vset1(b3::kIv[3]),
             vset1(b3::kIv[4]),
             vset1(b3::kIv[5]),
             vset1(b3::kIv[6]),
             vset1(b3::kIv[7]),
             vset1(b3::kIv[0]),
             vset1(b3::kIv[1]),
             vset1(b3::kIv[2]),
             vset1(b3::kIv[3]),
             _mm256_setzero_si256(),
             _mm256_setzero_si256(),
             block_len,
             vset1(b3::kChunkStart | b3::kChunkEnd | b3::kRoot)};
  b3::lane_rounds<LaneOps>(v, m);
  for (int i = 0; i < 8; ++i) out[i] = vxor(v[i], v[i + 8]);
}

// Word-slices two 32-byte rows: lane 0 of m[i] = word i of x0, lane 1 = of x1
// (the other lanes carry junk that nobody reads).
[[gnu::always_inline]] inline void to_words(V x0, V x1, V m[8]) {
  const V lo = _mm256_unpacklo_epi32(x0, x1);  // words 0, 1 | 4, 5
  const V hi = _mm256_unpackhi_epi32(x0, x1);  // words 2, 3 | 6, 7
  m[0] = lo;
  m[1] = _mm256_permute4x64_epi64(lo, 1);
  m[4] = _mm256_permute4x64_epi64(lo, 2);
  m[5] = _mm256_permute4x64_epi64(lo, 3);
  m[2] = hi;
  m[3] = _mm256_permute4x64_epi64(hi, 1);
  m[6] = _mm256_permute4x64_epi64(hi, 2);
  m[7] = _mm256_permute4x64_epi64(hi, 3);
}

// The inverse for lanes 0 and 1.
[[gnu::always_inline]] inline void from_words(const V o[8], V& r0, V& r1) {
  const V p01 = _mm256_unpacklo_epi32(o[0], o[1]);
  const V p23 = _mm256_unpacklo_epi32(o[2], o[3]);
  const V p45 = _mm256_unpacklo_epi32(o[4], o[5]);
  const V p67 = _mm256_unpacklo_epi32(o[6], o[7]);
  const V a = _mm256_unpacklo_epi64(p01, p23);  // lane 0, words 0-3
  const V b = _mm256_unpackhi_epi64(p01, p23);  // lane 1, words 0-3
  const V c = _mm256_unpacklo_epi64(p45, p67);  // lane 0, words 4-7
  const V d = _mm256_unpackhi_epi64(p45, p67);  // lane 1, words 4-7
  r0 = _mm256_permute2x128_si256(a, c, 0x20);
  r1 = _mm256_permute2x128_si256(b, d, 0x20);
}

// Even bytes ^= the odd byte after them; odd bytes stay.
inline V fold_pairs_v(V x) {
  return vxor(x, _mm256_srli_epi16(x, 8));
}

inline Hash32 finish_simd(const uint8_t h[32], uint64_t timestamp, uint64_t nonce) {
  const V zero = _mm256_setzero_si256();
  alignas(32) uint8_t table[64];
  V m[16];
  V o[8];
  V a, x;
  uint32_t rounds;
  {
    // Lane 0: BLAKE3(H), the table chain's first link and the folding chain's
    // first hash alike. Lane 1: BLAKE3(H | timestamp) for the round count.
    uint32_t hw[8];
    std::memcpy(hw, h, 32);
    for (int i = 0; i < 8; ++i) m[i] = vset1(hw[i]);
    m[8] = _mm256_set_epi32(0, 0, 0, 0, 0, 0, static_cast<int>(timestamp), 0);
    m[9] = _mm256_set_epi32(0, 0, 0, 0, 0, 0, static_cast<int>(timestamp >> 32), 0);
    for (int i = 10; i < 16; ++i) m[i] = zero;
    hash8(m, _mm256_set_epi32(32, 32, 32, 32, 32, 32, 40, 32), o);
    V r;
    from_words(o, a, r);
    rounds = (static_cast<uint32_t>(_mm256_cvtsi256_si32(r)) & 7) | 16;
    x = fold_pairs_v(a);
    const auto two = static_cast<uint16_t>(_mm256_extract_epi16(a, 0));
    std::memcpy(table, &two, 2);
  }
  // Lane 0 continues the table chain (links 1..31), lane 1 the folding chain
  // (hashes 2..2n); 2n >= 32, so the folding chain sets the length.
  for (int i = 8; i < 16; ++i) m[i] = zero;
  const V len32 = vset1(32);
  for (uint32_t step = 1; step < 2 * rounds; ++step) {
    to_words(a, x, m);
    hash8(m, len32, o);
    from_words(o, a, x);
    x = fold_pairs_v(x);
    if (step < 32) {
      const auto two = static_cast<uint16_t>(_mm256_extract_epi16(a, 0));
      std::memcpy(table + 2 * step, &two, 2);
    }
  }

  // Word mixing: the eight hashes of a round read the words as they were when
  // the round began (word j changes only in step j).
  alignas(32) uint32_t w[8];
  _mm256_store_si256(reinterpret_cast<V*>(w), x);
  for (int i = 1; i < 16; ++i) m[i] = zero;
  m[3] = vset1(static_cast<uint32_t>(nonce));
  m[4] = vset1(static_cast<uint32_t>(nonce >> 32));
  const V len20 = vset1(20);
  for (uint32_t r = 0; r < rounds; ++r) {
    m[0] = _mm256_load_si256(reinterpret_cast<const V*>(w));
    m[1] = vset1(r);
    hash8(m, len20, o);
    alignas(32) uint32_t gw[8];
    _mm256_store_si256(reinterpret_cast<V*>(gw), o[0]);
    mix_round(gw, w, table);
  }

  alignas(32) uint8_t f[32];
  _mm256_store_si256(reinterpret_cast<V*>(f),
                     fold_pairs_v(_mm256_load_si256(reinterpret_cast<const V*>(w))));
  Hash32 result;
  crypto::blake3_hash_small(f, 32, result.data());
  return result;
}

}  // namespace
}  // namespace drovik::pow::memhash_detail
