// 256-bit unsigned values for hashes and targets, the share test, compact
// target bits and share difficulty. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "pow/algorithm.h"

namespace drovik::pow {

// A 32-byte proof-of-work result, bytes in order.
using Hash32 = std::array<uint8_t, 32>;

// Four 64-bit limbs, least significant first (limbs[3] holds bits 192-255).
struct U256 {
  std::array<uint64_t, 4> limbs{};

  friend constexpr bool operator==(const U256&, const U256&) = default;
};

// A hash is a share when, as an unsigned number, it is not above the target.
constexpr bool meets_target(const U256& hash, const U256& target) {
  for (int i = 3; i >= 0; --i) {
    if (hash.limbs[i] != target.limbs[i]) return hash.limbs[i] < target.limbs[i];
  }
  return true;
}

// A 32-byte hash result read as four little-endian words, limb 0 = bytes 0-7.
// Inline: it runs once per nonce.
inline U256 u256_from_le_bytes(const uint8_t bytes[32]) {
  static_assert(std::endian::native == std::endian::little, "limbs are read little-endian");
  U256 v;
  std::memcpy(v.limbs.data(), bytes, 32);
  return v;
}

// Whole 8-byte big-endian chunks from the start: chunk 0 becomes limb 3, ...,
// chunk 3 limb 0. A trailing partial chunk and chunks after the fourth are
// ignored, so a 32-byte input is one big-endian number.
U256 u256_from_be_chunks(std::span<const uint8_t> bytes);

// The node header's compact form; refused forms (mantissa sign bit set, shift
// of 256 bits or more, mantissa shifted out or zero) give zero.
U256 compact_bits_to_target(uint32_t bits);

// (0xFFFF * 2^208) / target, or nothing for bits 0 or a zero target.
std::optional<double> compact_bits_to_difficulty(uint32_t bits);

// Rounds toward zero: the result never exceeds the value.
double u256_to_f64(const U256& value);

// Numerators of the share difficulty.
inline constexpr double kDifficultyOneCommon = 0x1.fffep+223;    // 0xFFFF * 2^208
inline constexpr double kDifficultyOneCapstash = 0x1.fffep+224;  // 0xFFFF * 2^209
inline constexpr double kDifficultyOneXelishash = 0x1p+256;      // 2^256
constexpr double difficulty_one(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Xelishash:
      return kDifficultyOneXelishash;
    case Algorithm::Capstash:
      return kDifficultyOneCapstash;
    default:
      return kDifficultyOneCommon;
  }
}

// difficulty_one / hash (+infinity for a zero hash); Pearl's is scaled by 2^28.
double share_difficulty(const U256& hash, Algorithm algorithm);

}  // namespace drovik::pow
