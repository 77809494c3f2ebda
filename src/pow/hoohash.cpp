#include "pow/hoohash.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "crypto/blake3.h"
#include "pow/memhash.h"
#include "pow/xoshiro.h"

#if defined(__FAST_MATH__)
#error "hoohash needs IEEE semantics: build without -ffast-math"
#endif

namespace drovik::pow {
namespace {

constexpr double kHalfPi = 1.5707963267948966;     // bits 0x3FF921FB54442D18
constexpr double kThreeHalfPi = 4.71238898038469;  // bits 0x4012D97C7F3321D2

// Every term of a row total is a non-negative finite value below 80,000
// (e <= 15 * e^sqrt(2) * 1234), so totals stay in [0, 2^23), and the formula's
// p * 0.125 and p * 0.25 in [0, 2^34). In that range truncation is floor, and
// is done inline without branches (a libm call or a branchy floor would sit
// on the per-element dependency chain).
inline double floor_of_nonnegative(double y) {
  return static_cast<double>(static_cast<int64_t>(y));
}

// Low byte of the total converted to u64 with saturation.
inline uint8_t row_byte(double total) {
  if (!(total > 0.0)) return 0;  // NaN, zero and negatives
  if (total >= 0x1p64) return 0xFF;
  return static_cast<uint8_t>(static_cast<uint64_t>(total));
}

// The expensive element, taken while the running fraction is at most 0.02.
[[gnu::noinline]] double formula_element(double m, double x, double v, double b) {
  // w is finite and non-negative whichever band is taken, so a zero nibble
  // makes e = (0 * w) * 1234 = +0.0 exactly: skip the transcendental work.
  if (v == 0.0) return 0.0;
  const double o = ((m * x) * v) + b;
  const double p = o * 0.000001;
  const double f8 = p * 0.125 - floor_of_nonnegative(p * 0.125);
  const double f4 = p * 0.25 - floor_of_nonnegative(p * 0.25);
  const double q = f4 + 1.0;
  double u;
  if (f4 < 0.25) {
    u = o + q;
  } else if (f4 < 0.5) {
    u = o - q;
  } else if (f4 < 0.75) {
    u = o * q;
  } else {
    u = o / q;
  }
  double w;
  if (f8 < 0.33) {
    w = std::exp(std::cos(u) + std::sin(u));
  } else if (f8 < 0.66) {
    if (u == kHalfPi || u == kThreeHalfPi) {
      w = 0.0;
    } else {
      const double sine = std::sin(u);
      w = sine * sine;
    }
  } else {
    w = 1.0 / std::sqrt(std::fabs(u) + 1.0);
  }
  if (!std::isfinite(w)) w = 0.0;
  return (v * w) * 1234.0;
}

struct ElementInputs {
  const double* v;  // 64 nibbles
  double x;
  double b;
};

struct RowResult {
  double total;
  bool formula_next;  // the running fraction s after the row is <= 0.02
};

// One element of a row: the formula when the previous fraction asked for it,
// else the cheap product; then the new total and fraction test.
inline void step(double m, int j, const ElementInputs& in, RowResult& row) {
  double e;
  if (row.formula_next) [[unlikely]] {
    e = formula_element(m, in.x, in.v[j], in.b);
  } else {
    e = in.v[j] * (m * 0.0001);
  }
  row.total = row.total + e;
  double s = row.total * 0.0009765625;
  s = s - floor_of_nonnegative(s);
  row.formula_next = s <= 0.02;
}

RowResult run_row(const std::array<double, kHoohashDim>& m, bool formula_first,
                  const ElementInputs& in) {
  RowResult row{0.0, formula_first};
  for (int j = 0; j < kHoohashDim; ++j) step(m[j], j, in, row);
  return row;
}

// Rows first .. first+kRowsInFlight-1 interleaved: independent dependency
// chains keep the floating-point adder busy. Row `first` starts as given, the
// others as if the fraction before them were above 0.02.
constexpr int kRowsInFlight = 8;
static_assert(kHoohashDim % kRowsInFlight == 0);

void run_rows(const HoohashMatrix& matrix, int first, bool formula_first, const ElementInputs& in,
              RowResult rows[kRowsInFlight]) {
  for (int k = 0; k < kRowsInFlight; ++k) rows[k] = RowResult{0.0, k == 0 && formula_first};
  for (int j = 0; j < kHoohashDim; ++j) {
    for (int k = 0; k < kRowsInFlight; ++k) step(matrix[first + k][j], j, in, rows[k]);
  }
}

Hash32 hash_with_matrix(const uint8_t input[80], const HoohashMatrix& matrix) {
  uint8_t h1[32];
  crypto::blake3_hash(input, 80, h1);

  double v[kHoohashDim];
  for (int k = 0; k < 32; ++k) {
    v[2 * k] = h1[k] >> 4;
    v[2 * k + 1] = h1[k] & 15;
  }
  uint8_t y[4] = {0, 0, 0, 0};
  for (int k = 0; k < 32; ++k) y[k % 4] ^= h1[k];
  const double x = static_cast<double>((uint32_t{y[0]} << 24) | (uint32_t{y[1]} << 16) |
                                       (uint32_t{y[2]} << 8) | y[3]);
  const double b = static_cast<double>(input[72]);  // low byte of the LE nonce

  uint8_t bytes[kHoohashDim];
  const ElementInputs in{v, x, b};
  // Rows are coupled only through the fraction test carried from the end of
  // one row to the start of the next. Groups of rows run side by side, the
  // later rows assuming a cheap start (by far the common case); a row whose
  // predecessor ends on the formula branch is redone with the right start.
  bool formula_next = true;  // s = 0.0 before the first row
  for (int first = 0; first < kHoohashDim; first += kRowsInFlight) {
    RowResult rows[kRowsInFlight];
    run_rows(matrix, first, formula_next, in, rows);
    for (int k = 1; k < kRowsInFlight; ++k) {
      if (rows[k - 1].formula_next) rows[k] = run_row(matrix[first + k], true, in);
    }
    for (int k = 0; k < kRowsInFlight; ++k) bytes[first + k] = row_byte(rows[k].total);
    formula_next = rows[kRowsInFlight - 1].formula_next;
  }

  uint8_t product[32];
  for (int k = 0; k < 32; ++k) {
    product[k] = h1[k] ^ static_cast<uint8_t>(bytes[2 * k] + bytes[2 * k + 1]);
  }
  Hash32 result;
  crypto::blake3_hash_small(product, 32, result.data());
  return result;
}

void fill_matrix(std::span<const uint8_t, 32> pre_pow_hash, HoohashMatrix& matrix) {
  Xoshiro256pp rng(pre_pow_hash);
  for (auto& row : matrix) {
    for (double& element : row) {
      const auto u = static_cast<uint32_t>(rng.next());
      element = (static_cast<double>(u) / 4294967295.0) * 1000000.0;
    }
  }
}

}  // namespace

std::shared_ptr<const HoohashMatrix> hoohash_matrix(std::span<const uint8_t, 32> pre_pow_hash) {
  auto matrix = std::make_shared<HoohashMatrix>();
  fill_matrix(pre_pow_hash, *matrix);
  return matrix;
}

Hash32 hoohash_with_matrix(std::span<const uint8_t, 72> pow_prefix, uint64_t nonce,
                           const HoohashMatrix& matrix) {
  uint8_t input[80];
  std::memcpy(input, pow_prefix.data(), 72);
  std::memcpy(input + 72, &nonce, 8);  // little-endian host
  return hash_with_matrix(input, matrix);
}

Hash32 hoohash_from_pre_pow_hash(std::span<const uint8_t, 32> pre_pow_hash, uint64_t timestamp,
                                 uint64_t nonce) {
  const auto matrix = std::make_unique<HoohashMatrix>();
  fill_matrix(pre_pow_hash, *matrix);
  return hoohash_with_matrix(make_pow_prefix(pre_pow_hash.data(), timestamp), nonce, *matrix);
}

double hoohash_sin(double x) {
  return std::sin(x);
}

double hoohash_cos(double x) {
  return std::cos(x);
}

double hoohash_exp(double x) {
  return std::exp(x);
}

double hoohash_formula_element(double m, double x, double v, double b) {
  return formula_element(m, x, v, b);
}

}  // namespace drovik::pow
