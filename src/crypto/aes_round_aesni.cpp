#include <immintrin.h>

#include <cstdint>

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("aes,sse4.1")

namespace drovik::crypto::aes_detail {

void aes_round_aesni(uint8_t block[16], const uint8_t round_key[16]) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_key));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_aesenc_si128(s, k));
}

}  // namespace drovik::crypto::aes_detail

DROVIK_TARGET_POP()
