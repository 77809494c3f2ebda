// Sixteen ChaCha blocks at once in 512-bit vectors; rotations are single
// instructions.
#include <immintrin.h>

// GCC 12 warns inside its own header that the don't-care source of the
// unmasked rotate is uninitialised; the instruction never reads it.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/wipe.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx512f,avx512vl,avx512bw")

#include "crypto/chacha_internal.h"

namespace drovik::crypto::chacha_detail {
namespace {

struct Avx512 {
  using Vector = __m512i;
  static constexpr uint32_t kLanes = 16;

  static Vector broadcast(uint32_t w) { return _mm512_set1_epi32(static_cast<int>(w)); }
  static Vector add(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
  static Vector lane_index() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }

  static void quarter_round(Vector& a, Vector& b, Vector& c, Vector& d) {
    a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b), d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d), b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
  }

  static void store_blocks(uint8_t* out, const Vector* x) {
    // Within each 128-bit lane L, a 4x4 transpose of each group of four
    // words: u[4g + k] then holds words 4g..4g+3 of block 4L + k in lane L.
    Vector u[16];
    for (int g = 0; g < 4; ++g) {
      const Vector* w = x + 4 * g;
      const Vector t0 = _mm512_unpacklo_epi32(w[0], w[1]);
      const Vector t1 = _mm512_unpackhi_epi32(w[0], w[1]);
      const Vector t2 = _mm512_unpacklo_epi32(w[2], w[3]);
      const Vector t3 = _mm512_unpackhi_epi32(w[2], w[3]);
      u[4 * g + 0] = _mm512_unpacklo_epi64(t0, t2);
      u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
      u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
      u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Gather the four lanes of each block: block 4L + k has words 0-3 in
    // lane L of u[k], words 4-7 in lane L of u[4 + k], and so on.
    for (int k = 0; k < 4; ++k) {
      const Vector even01 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(2, 0, 2, 0));
      const Vector odd01 = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(3, 1, 3, 1));
      const Vector even23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(2, 0, 2, 0));
      const Vector odd23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(3, 1, 3, 1));
      auto store = [&](int block, Vector value) {
        _mm512_storeu_si512(reinterpret_cast<Vector*>(out + block * 64), value);
      };
      store(k, _mm512_shuffle_i32x4(even01, even23, _MM_SHUFFLE(2, 0, 2, 0)));
      store(8 + k, _mm512_shuffle_i32x4(even01, even23, _MM_SHUFFLE(3, 1, 3, 1)));
      store(4 + k, _mm512_shuffle_i32x4(odd01, odd23, _MM_SHUFFLE(2, 0, 2, 0)));
      store(12 + k, _mm512_shuffle_i32x4(odd01, odd23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
  }
};

}  // namespace

size_t keystream_avx512(const uint32_t state[16], int double_rounds, uint8_t* out, size_t blocks) {
  const size_t done = keystream_lanes<Avx512>(state, double_rounds, out, blocks);
  _mm256_zeroupper();
  return done;
}

}  // namespace drovik::crypto::chacha_detail

DROVIK_TARGET_POP()
