// Hoohash proof of work: a per-job 64 x 64 matrix of doubles and the
// per-nonce floating-point product folded into BLAKE3.
//
// Results depend on every floating-point rounding: this code is built with
// -ffp-contract=off and without fast-math, and sin/cos/exp come from the
// platform C library. All functions are pure, thread-safe and cannot fail;
// the per-nonce function allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "pow/u256.h"

namespace drovik::pow {

inline constexpr int kHoohashDim = 64;

// Row-major; element (r, c) is the (64r + c)-th generated value. 32 KB:
// build once per job and share it read-only between workers.
using HoohashMatrix = std::array<std::array<double, kHoohashDim>, kHoohashDim>;

// Allocated once per job; workers share it by reference count.
std::shared_ptr<const HoohashMatrix> hoohash_matrix(std::span<const uint8_t, 32> pre_pow_hash);

// Hash of pow_prefix (pre_pow_hash, LE64 timestamp, 32 zero bytes) followed by
// the LE64 nonce, with the matrix of the same pre_pow_hash.
Hash32 hoohash_with_matrix(std::span<const uint8_t, 72> pow_prefix, uint64_t nonce,
                           const HoohashMatrix& matrix);

// Builds the input and a fresh matrix for one nonce; for the few submitted
// shares, not for mining loops. Allocates the matrix on the heap.
Hash32 hoohash_from_pre_pow_hash(std::span<const uint8_t, 32> pre_pow_hash, uint64_t timestamp,
                                 uint64_t nonce);

// sin, cos and exp and one element of the formula branch exactly as the hash
// computes them (this code's floating-point flags, the C library it links);
// tests pin their bits.
double hoohash_sin(double x);
double hoohash_cos(double x);
double hoohash_exp(double x);
double hoohash_formula_element(double m, double x, double v, double b);

}  // namespace drovik::pow
