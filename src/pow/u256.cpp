#include "pow/u256.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace drovik::pow {

U256 u256_from_be_chunks(std::span<const uint8_t> bytes) {
  U256 v;
  const size_t chunks = std::min<size_t>(bytes.size() / 8, 4);
  for (size_t c = 0; c < chunks; ++c) {
    uint64_t limb = 0;
    for (size_t j = 0; j < 8; ++j) limb = (limb << 8) | bytes[8 * c + j];
    v.limbs[3 - c] = limb;
  }
  return v;
}

U256 compact_bits_to_target(uint32_t bits) {
  const uint32_t exponent = bits >> 24;
  uint64_t mantissa = bits & 0xFFFFFF;
  unsigned shift = 0;
  if (exponent <= 3) {
    mantissa >>= 8 * (3 - exponent);
  } else {
    shift = 8 * (exponent - 3);
  }
  U256 target;
  if (mantissa > 0x7FFFFF || shift >= 256) return target;
  // mantissa * 2^shift, keeping the low 256 bits.
  const unsigned limb = shift / 64;
  const unsigned bit = shift % 64;
  target.limbs[limb] = mantissa << bit;
  if (bit != 0 && limb + 1 < 4) target.limbs[limb + 1] = mantissa >> (64 - bit);
  return target;
}

std::optional<double> compact_bits_to_difficulty(uint32_t bits) {
  if (bits == 0) return std::nullopt;
  const U256 target = compact_bits_to_target(bits);
  if (target == U256{}) return std::nullopt;
  return kDifficultyOneCommon / u256_to_f64(target);
}

double u256_to_f64(const U256& value) {
  int top = 3;
  while (top >= 0 && value.limbs[top] == 0) --top;
  if (top < 0) return 0.0;
  const int bit_length = 64 * top + (64 - std::countl_zero(value.limbs[top]));
  if (bit_length <= 53) return static_cast<double>(value.limbs[0]);
  const int k = bit_length - 53;
  const int limb = k / 64;
  const int bit = k % 64;
  uint64_t q = value.limbs[limb] >> bit;
  if (bit != 0 && limb + 1 < 4) q |= value.limbs[limb + 1] << (64 - bit);
  return std::ldexp(static_cast<double>(q), k);
}

double share_difficulty(const U256& hash, Algorithm algorithm) {
  const double e = u256_to_f64(hash);
  double d = e > 0 ? difficulty_one(algorithm) / e : std::numeric_limits<double>::infinity();
  if (algorithm == Algorithm::Pearl) d *= 268435456.0;  // 2^28
  return d;
}

}  // namespace drovik::pow
