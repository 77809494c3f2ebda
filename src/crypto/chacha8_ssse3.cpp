// Four ChaCha blocks at once in 128-bit vectors.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/wipe.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("ssse3")

#include "crypto/chacha_internal.h"

namespace drovik::crypto::chacha_detail {
namespace {

struct Ssse3 {
  using Vector = __m128i;
  static constexpr uint32_t kLanes = 4;

  static Vector broadcast(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
  static Vector add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
  static Vector lane_index() { return _mm_setr_epi32(0, 1, 2, 3); }

  static Vector rotl16(Vector x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Vector rotl8(Vector x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
  }
  template <int N>
  static Vector rotl(Vector x) {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
  }

  static void quarter_round(Vector& a, Vector& b, Vector& c, Vector& d) {
    a = _mm_add_epi32(a, b), d = rotl16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b), d = rotl8(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<7>(_mm_xor_si128(b, c));
  }

  // A 4x4 transpose of each group of four words.
  static void store_blocks(uint8_t* out, const Vector* x) {
    for (int w = 0; w < 16; w += 4) {
      const Vector t0 = _mm_unpacklo_epi32(x[w], x[w + 1]);
      const Vector t1 = _mm_unpackhi_epi32(x[w], x[w + 1]);
      const Vector t2 = _mm_unpacklo_epi32(x[w + 2], x[w + 3]);
      const Vector t3 = _mm_unpackhi_epi32(x[w + 2], x[w + 3]);
      uint8_t* const p = out + 4 * w;
      _mm_storeu_si128(reinterpret_cast<Vector*>(p + 0 * 64), _mm_unpacklo_epi64(t0, t2));
      _mm_storeu_si128(reinterpret_cast<Vector*>(p + 1 * 64), _mm_unpackhi_epi64(t0, t2));
      _mm_storeu_si128(reinterpret_cast<Vector*>(p + 2 * 64), _mm_unpacklo_epi64(t1, t3));
      _mm_storeu_si128(reinterpret_cast<Vector*>(p + 3 * 64), _mm_unpackhi_epi64(t1, t3));
    }
  }
};

}  // namespace

size_t keystream_ssse3(const uint32_t state[16], int double_rounds, uint8_t* out, size_t blocks) {
  return keystream_lanes<Ssse3>(state, double_rounds, out, blocks);
}

}  // namespace drovik::crypto::chacha_detail

DROVIK_TARGET_POP()
