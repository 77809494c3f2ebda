// Eight ChaCha blocks at once in 256-bit vectors.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/wipe.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx2")

#include "crypto/chacha_internal.h"

namespace drovik::crypto::chacha_detail {
namespace {

struct Avx2 {
  using Vector = __m256i;
  static constexpr uint32_t kLanes = 8;

  static Vector broadcast(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
  static Vector add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  static Vector lane_index() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

  static Vector rotl16(Vector x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                            4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Vector rotl8(Vector x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4,
                            5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
  }
  template <int N>
  static Vector rotl(Vector x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
  }

  static void quarter_round(Vector& a, Vector& b, Vector& c, Vector& d) {
    a = _mm256_add_epi32(a, b), d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b), d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<7>(_mm256_xor_si256(b, c));
  }

  // An 8x8 transpose of words 0-7 and of words 8-15.
  static void store_blocks(uint8_t* out, const Vector* x) {
    for (int w = 0; w < 16; w += 8) {
      const Vector* v = x + w;
      const Vector t0 = _mm256_unpacklo_epi32(v[0], v[1]);
      const Vector t1 = _mm256_unpackhi_epi32(v[0], v[1]);
      const Vector t2 = _mm256_unpacklo_epi32(v[2], v[3]);
      const Vector t3 = _mm256_unpackhi_epi32(v[2], v[3]);
      const Vector t4 = _mm256_unpacklo_epi32(v[4], v[5]);
      const Vector t5 = _mm256_unpackhi_epi32(v[4], v[5]);
      const Vector t6 = _mm256_unpacklo_epi32(v[6], v[7]);
      const Vector t7 = _mm256_unpackhi_epi32(v[6], v[7]);
      // u_k: words w+k (low lane) and w+k+4 (high lane) of blocks 0-3 or 4-7.
      const Vector u0 = _mm256_unpacklo_epi64(t0, t2);
      const Vector u1 = _mm256_unpackhi_epi64(t0, t2);
      const Vector u2 = _mm256_unpacklo_epi64(t1, t3);
      const Vector u3 = _mm256_unpackhi_epi64(t1, t3);
      const Vector u4 = _mm256_unpacklo_epi64(t4, t6);
      const Vector u5 = _mm256_unpackhi_epi64(t4, t6);
      const Vector u6 = _mm256_unpacklo_epi64(t5, t7);
      const Vector u7 = _mm256_unpackhi_epi64(t5, t7);
      auto store = [&](int block, Vector value) {
        _mm256_storeu_si256(reinterpret_cast<Vector*>(out + block * 64 + 4 * w), value);
      };
      store(0, _mm256_permute2x128_si256(u0, u4, 0x20));
      store(1, _mm256_permute2x128_si256(u1, u5, 0x20));
      store(2, _mm256_permute2x128_si256(u2, u6, 0x20));
      store(3, _mm256_permute2x128_si256(u3, u7, 0x20));
      store(4, _mm256_permute2x128_si256(u0, u4, 0x31));
      store(5, _mm256_permute2x128_si256(u1, u5, 0x31));
      store(6, _mm256_permute2x128_si256(u2, u6, 0x31));
      store(7, _mm256_permute2x128_si256(u3, u7, 0x31));
    }
  }
};

}  // namespace

size_t keystream_avx2(const uint32_t state[16], int double_rounds, uint8_t* out, size_t blocks) {
  const size_t done = keystream_lanes<Avx2>(state, double_rounds, out, blocks);
  _mm256_zeroupper();
  return done;
}

}  // namespace drovik::crypto::chacha_detail

DROVIK_TARGET_POP()
