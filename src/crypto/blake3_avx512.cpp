// Sixteen inputs at a time in 512-bit vectors; rotations are one instruction.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/blake3_impl.h"

// GCC 12's masked intrinsics start from an undefined vector it then reports.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx512f,avx512vl,avx512bw")

#include "crypto/blake3_lanes.h"

namespace drovik::crypto::blake3_detail {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static constexpr size_t kLanes = 16;

  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V load(const uint32_t* p) { return _mm512_load_si512(p); }
  static void store(uint32_t* p, V x) { _mm512_store_si512(p, x); }
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // r[i] = the block of input i; afterwards m[k] = word k of every input.
  static void load_transposed(const uint8_t* block, size_t stride, V m[16]) {
    V r[16], t[16], u[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(block + i * stride);
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4j + q], 128-bit lane k: word 4k + q of inputs 4j .. 4j + 3.
    for (int j = 0; j < 16; j += 4) {
      u[j] = _mm512_unpacklo_epi64(t[j], t[j + 2]);
      u[j + 1] = _mm512_unpackhi_epi64(t[j], t[j + 2]);
      u[j + 2] = _mm512_unpacklo_epi64(t[j + 1], t[j + 3]);
      u[j + 3] = _mm512_unpackhi_epi64(t[j + 1], t[j + 3]);
    }
    // A 4 x 4 transpose of 128-bit lanes for each q.
    for (int q = 0; q < 4; ++q) {
      const V x0 = _mm512_shuffle_i32x4(u[q], u[4 + q], 0x44);
      const V x1 = _mm512_shuffle_i32x4(u[q], u[4 + q], 0xEE);
      const V y0 = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0x44);
      const V y1 = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0xEE);
      m[q] = _mm512_shuffle_i32x4(x0, y0, 0x88);
      m[4 + q] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
      m[8 + q] = _mm512_shuffle_i32x4(x1, y1, 0x88);
      m[12 + q] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
    }
  }
};

}  // namespace

size_t hash_many_avx512(const ManyJob& job, uint64_t counter, size_t count, uint8_t* out) {
  return hash_many_lanes<Avx512Ops>(job, counter, count, out);
}

}  // namespace drovik::crypto::blake3_detail

DROVIK_TARGET_POP()
