// Four inputs at a time in 128-bit vectors.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/blake3_impl.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("sse4.1")

#include "crypto/blake3_lanes.h"

namespace drovik::crypto::blake3_detail {
namespace {

struct Sse41Ops {
  using V = __m128i;
  static constexpr size_t kLanes = 4;

  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  static void store(uint32_t* p, V x) { _mm_store_si128(reinterpret_cast<V*>(p), x); }
  static V rot16(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot8(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // Rows r[i] (four words of input i) become columns.
  static void transpose4(V r[4]) {
    const V t0 = _mm_unpacklo_epi32(r[0], r[1]);
    const V t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const V t2 = _mm_unpacklo_epi32(r[2], r[3]);
    const V t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
  }

  static void load_transposed(const uint8_t* block, size_t stride, V m[16]) {
    for (int quarter = 0; quarter < 4; ++quarter) {
      V* r = m + 4 * quarter;
      for (int i = 0; i < 4; ++i) {
        r[i] = _mm_loadu_si128(reinterpret_cast<const V*>(block + i * stride + 16 * quarter));
      }
      transpose4(r);
    }
  }
};

}  // namespace

size_t hash_many_sse41(const ManyJob& job, uint64_t counter, size_t count, uint8_t* out) {
  return hash_many_lanes<Sse41Ops>(job, counter, count, out);
}

}  // namespace drovik::crypto::blake3_detail

DROVIK_TARGET_POP()
