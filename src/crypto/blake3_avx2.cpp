// Eight inputs at a time in 256-bit vectors.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/blake3_impl.h"

// The instruction set applies to this file's own code only: functions of the
// headers above stay portable even where the linker keeps this file's copy.
#include "crypto/target_region.h"
DROVIK_TARGET_PUSH("avx2")

#include "crypto/blake3_avx2_ops.h"
#include "crypto/blake3_lanes.h"

namespace drovik::crypto::blake3_detail {

size_t hash_many_avx2(const ManyJob& job, uint64_t counter, size_t count, uint8_t* out) {
  return hash_many_lanes<Avx2Ops>(job, counter, count, out);
}

}  // namespace drovik::crypto::blake3_detail

DROVIK_TARGET_POP()
