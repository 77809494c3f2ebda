#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/blake3.h"
#include "crypto/blake3_impl.h"
#include "pow/memhash.h"
#include "pow/u256.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx2")

#include "pow/memhash_simd.h"

namespace drovik::pow::memhash_detail {

Hash32 finish_avx2(const uint8_t h[32], uint64_t timestamp, uint64_t nonce) {
  return finish_simd(h, timestamp, nonce);
}

}  // namespace drovik::pow::memhash_detail

DROVIK_TARGET_POP()
