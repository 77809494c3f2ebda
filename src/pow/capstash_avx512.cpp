// Capstash's second compression with the 64-byte Whirlpool state in one
// vector register: the S-box by byte permutes (AVX-512 VBMI), the column shift
// by one byte permute, and the diffusion by GF(2)-affine multiplications
// (GFNI) and lane rotations. Results are identical to the table kernel.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "crypto/whirlpool.h"
#include "pow/capstash.h"

// GCC 12's AVX-512 intrinsics trip -Wuninitialized on their own placeholder
// operands (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx512f,avx512vl,avx512bw,avx512vbmi,gfni")

namespace drovik::pow::capstash_detail {
namespace {

namespace wp = crypto::whirlpool_detail;

// The bit matrix of "multiply by c" in Whirlpool's field, in the layout of
// gf2p8affineqb: byte 7 - i selects the input bits of output bit i.
constexpr uint64_t mul_matrix(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int b = 0; b < 8; ++b) {
      if ((wp::gf_mul(c, static_cast<uint8_t>(1u << b)) >> i) & 1) row |= uint64_t{1} << b;
    }
    m |= row << (8 * (7 - i));
  }
  return m;
}

struct Constants {
  alignas(64) std::array<uint8_t, 256> sbox;
  // Column shift: output byte 8i + k takes input byte 8((i - k) mod 8) + k.
  alignas(64) std::array<uint8_t, 64> shift;
};

constexpr Constants make_constants() {
  Constants c{};
  c.sbox = wp::kSbox;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) c.shift[8 * i + k] = static_cast<uint8_t>(8 * ((i - k) & 7) + k);
  }
  return c;
}

constexpr Constants kConstants = make_constants();
constexpr uint64_t kMul2 = mul_matrix(2), kMul4 = mul_matrix(4), kMul5 = mul_matrix(5),
                   kMul8 = mul_matrix(8), kMul9 = mul_matrix(9);
static_assert(wp::kMixRow[0] == 1 && wp::kMixRow[1] == 1 && wp::kMixRow[2] == 4 &&
              wp::kMixRow[3] == 1 && wp::kMixRow[4] == 8 && wp::kMixRow[5] == 5 &&
              wp::kMixRow[6] == 2 && wp::kMixRow[7] == 9);

inline __m512i load(const uint8_t* p) {
  return _mm512_load_si512(p);
}
inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

struct RoundConstants {
  __m512i shift, s0, s1, s2, s3, m2, m4, m5, m8, m9;
};

// One round: S-box, column shift, row diffusion, key.
inline __m512i round(__m512i s, __m512i key, const RoundConstants& k) {
  s = _mm512_permutexvar_epi8(k.shift, s);
  const __mmask64 high = _mm512_movepi8_mask(s);
  s = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(k.s0, s, k.s1),
                             _mm512_permutex2var_epi8(k.s2, s, k.s3));
  // Output byte j of a row is the sum of kMixRow[d] * byte (j - d); moving a
  // byte up by d within its row is a left rotation by 8d of the 64-bit lane.
  const __m512i x2 = _mm512_gf2p8affine_epi64_epi8(s, k.m2, 0);
  const __m512i x4 = _mm512_gf2p8affine_epi64_epi8(s, k.m4, 0);
  const __m512i x5 = _mm512_gf2p8affine_epi64_epi8(s, k.m5, 0);
  const __m512i x8 = _mm512_gf2p8affine_epi64_epi8(s, k.m8, 0);
  const __m512i x9 = _mm512_gf2p8affine_epi64_epi8(s, k.m9, 0);
  const __m512i a = xor3(s, _mm512_rol_epi64(s, 8), _mm512_rol_epi64(s, 24));
  const __m512i b =
      xor3(_mm512_rol_epi64(x4, 16), _mm512_rol_epi64(x8, 32), _mm512_rol_epi64(x5, 40));
  const __m512i c = xor3(_mm512_rol_epi64(x2, 48), _mm512_rol_epi64(x9, 56), key);
  return xor3(a, b, c);
}

}  // namespace

Hash32 hash_avx512(const Midstate& m, uint32_t nonce) {
  const RoundConstants k{load(kConstants.shift.data()),
                         load(kConstants.sbox.data()),
                         load(kConstants.sbox.data() + 64),
                         load(kConstants.sbox.data() + 128),
                         load(kConstants.sbox.data() + 192),
                         _mm512_set1_epi64(static_cast<long long>(kMul2)),
                         _mm512_set1_epi64(static_cast<long long>(kMul4)),
                         _mm512_set1_epi64(static_cast<long long>(kMul5)),
                         _mm512_set1_epi64(static_cast<long long>(kMul8)),
                         _mm512_set1_epi64(static_cast<long long>(kMul9))};
  // The nonce is bytes 12-15 of the second block, little-endian.
  constexpr __mmask16 kNonceWord = 1 << 3;
  const __m512i nonce_word = _mm512_set1_epi32(static_cast<int>(nonce));
  const __m512i state0 = load(m.state0_bytes);
  __m512i s = _mm512_mask_xor_epi32(state0, kNonceWord, state0, nonce_word);
  for (int r = 0; r < 10; ++r) s = round(s, load(m.round_key_bytes[r]), k);
  const __m512i ff = load(m.feed_forward_bytes);
  const __m512i digest = _mm512_mask_xor_epi32(_mm512_xor_si512(s, ff), kNonceWord,
                                               _mm512_xor_si512(s, ff), nonce_word);
  const __m256i folded =
      _mm256_xor_si256(_mm512_castsi512_si256(digest), _mm512_extracti64x4_epi64(digest, 1));
  Hash32 out;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), folded);
  return out;
}

}  // namespace drovik::pow::capstash_detail

DROVIK_TARGET_POP()
