#include "pow/hoohash.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "common/text.h"
#include "pow/memhash.h"
#include "support/pow_input.h"

namespace drovik::pow {
namespace {

std::array<uint8_t, 32> hash_of(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(from_hex(hex, out.data(), out.size())) << hex;
  return out;
}

using testing::counting_hash;

struct KnownAnswer {
  std::array<uint8_t, 32> pre_pow_hash;
  uint64_t timestamp;
  uint64_t nonce;
  const char* result;
};

// The first row also guards the build: it changes (to 13aa9431...) when the
// compiler fuses multiply-adds, i.e. when -ffp-contract=off is lost. Both
// rows have rows that end with the fraction at or below 0.02, so the next
// row starts on the formula branch.
TEST(Hoohash, KnownAnswersFromBothEntryPoints) {
  const KnownAnswer cases[] = {
      {counting_hash(), 0x0000018C5A3B2C1D, 0x0123456789ABCDEF,
       "38d09221f05e0d89608931225274c0a98b92702c52ad185f5ce83610af122725"},
      {hash_of("00886cc78fe0366b009c4c10e7074a5c006866ebe7257fa50058d2dc6f16fcc4"),
       0x000001960FC9CA65, 0x0000000000055994,
       "0008dfab45f7f7626fdb9b4d4ddf590d125905e22beecf1b88291a2dcbd6215b"},
  };
  for (const KnownAnswer& c : cases) {
    const auto direct = hoohash_from_pre_pow_hash(c.pre_pow_hash, c.timestamp, c.nonce);
    EXPECT_EQ(c.result, to_hex(direct.data(), 32))
        << "a changed first row points at fused multiply-adds (build with -ffp-contract=off)";
    const auto matrix = hoohash_matrix(c.pre_pow_hash);
    const auto prepared =
        hoohash_with_matrix(make_pow_prefix(c.pre_pow_hash.data(), c.timestamp), c.nonce, *matrix);
    EXPECT_EQ(c.result, to_hex(prepared.data(), 32));
  }
}

// The formula branch takes sin, cos and exp from the platform's C library.
// The shipped reference links the Windows Universal C Runtime, which cannot
// run here; on Linux the library is glibc, whose results reproduce the
// reference's known answers above. Both round almost every argument
// correctly and so agree with each other (measured differences between C
// libraries change no hash in 100,000 nonces, where contraction changes most),
// which makes glibc's bits the ones a Linux build must keep: the table pins
// them on hard arguments, so that another math library, inlined or
// vectorised replacements (fast-math) or changed flags fail here. The bits
// were checked against correctly rounded values (mpmath at 400 bits and
// more); where glibc's last bits differ, the row says so, and there the
// reference runtime may differ as well. Near a multiple of pi/2 glibc loses
// relative accuracy on the tiny result (179 ulps on 214112296674652); such a
// result is lost in the row total, so the hash does not see it.
TEST(Hoohash, MathLibraryBitsOnHardArguments) {
  enum class Fn { Sin, Cos, Exp };
  struct Case {
    Fn fn;
    uint64_t argument;
    uint64_t result;
  };
  // clang-format off
  const Case cases[] = {
      {Fn::Sin, 0x3ff921fb54442d18, 0x3ff0000000000000},  // pi/2: 1.5707963267948966 -> 1.0
      {Fn::Cos, 0x3ff921fb54442d18, 0x3c91a62633145c07},  // pi/2: 1.5707963267948966 -> 6.123233995736766e-17
      {Fn::Sin, 0x400921fb54442d18, 0x3ca1a62633145c07},  // pi: 3.141592653589793 -> 1.2246467991473532e-16
      {Fn::Cos, 0x400921fb54442d18, 0xbff0000000000000},  // pi: 3.141592653589793 -> -1.0
      {Fn::Sin, 0x4012d97c7f3321d2, 0xbff0000000000000},  // 3pi/2: 4.71238898038469 -> -1.0
      {Fn::Cos, 0x4012d97c7f3321d2, 0xbcaa79394c9e8a0a},  // 3pi/2: 4.71238898038469 -> -1.8369701987210297e-16
      {Fn::Sin, 0x401921fb54442d18, 0xbcb1a62633145c07},  // 2pi: 6.283185307179586 -> -2.4492935982947064e-16
      {Fn::Cos, 0x401921fb54442d18, 0x3ff0000000000000},  // 2pi: 6.283185307179586 -> 1.0
      {Fn::Cos, 0x42e8577cec54ab80, 0x3cb2b04a1af8c415},  // 214112296674652 ~ 136308121570117 pi/2: 214112296674652.0 -> 2.593568520785589e-16 (correctly rounded: 0x3cb2b04a1af8c362)
      {Fn::Cos, 0x433508ecb38f52f9, 0xbca7b135449c16bf},  // 5920787228742393 ~ 3769290217798865 pi/2: 5920787228742393.0 -> -1.6439779437270614e-16
      {Fn::Sin, 0x4335cba89af1f855, 0x3c9b5ebde2aae00b},  // 6134899525417045 ~ 3905598339368982 pi/2: 6134899525417045.0 -> 9.495905770584396e-17
      {Fn::Sin, 0x7506ac5b262ca1ff, 0x3ff0000000000000},  // nearest to a multiple of pi/2 of all doubles: 5.319372648326541e+255 -> 1.0
      {Fn::Cos, 0x7506ac5b262ca1ff, 0xbc214ae72e6ba227},  // nearest to a multiple of pi/2 of all doubles: 5.319372648326541e+255 -> -4.68716592425462e-19 (correctly rounded: 0xbc214ae72e6ba22f)
      {Fn::Sin, 0x4480f0cf064dd592, 0xbfeb453ab76bf397},  // 1e22: 1e+22 -> -0.8522008497671888
      {Fn::Cos, 0x4480f0cf064dd592, 0x3fe0be2cef01c8f4},  // 1e22: 1e+22 -> 0.523214785395139
      {Fn::Sin, 0x4340000000000000, 0xbfeb2a66c8f35586},  // 2^53: 9007199254740992.0 -> -0.848925964814655
      {Fn::Cos, 0x4340000000000000, 0xbfe0e9918bb35aac},  // 2^53: 9007199254740992.0 -> -0.5285117844130887
      {Fn::Sin, 0x437cdda4faccd000, 0xbfe9e21a26b05081},  // top of the formula range: 1.3e+17 -> -0.8088503604544856
      {Fn::Cos, 0x437cdda4faccd000, 0xbfe2d103dc241731},  // top of the formula range: 1.3e+17 -> -0.588014535868501
      {Fn::Sin, 0x7e37e43c8800759c, 0xbfea2c16b010e385},  // 1e300: 1e+300 -> -0.8178819121159085
      {Fn::Cos, 0x7e37e43c8800759c, 0xbfe2699022adc4c1},  // 1e300: 1e+300 -> -0.5753861119575491
      {Fn::Sin, 0x7fefffffffffffff, 0x3f7452fc98b34e97},  // largest double: 1.7976931348623157e+308 -> 0.004961954789184062
      {Fn::Cos, 0x7fefffffffffffff, 0xbfefffe62ecfab75},  // largest double: 1.7976931348623157e+308 -> -0.9999876894265599
      {Fn::Exp, 0xc086232bdd7abcd2, 0x001000000000007c},  // near the smallest normal: -708.3964185322641 -> 2.2250738585072626e-308
      {Fn::Exp, 0xc086232bdd7abcd3, 0x000ffffffffffe7c},  // just below the smallest normal: -708.3964185322642 -> 2.2250738585070097e-308
      {Fn::Exp, 0xc086800000000000, 0x0000000993b4dc95},  // subnormal: -720.0 -> 2.0322308024e-313
      {Fn::Exp, 0xc0874910d52d3051, 0x0000000000000001},  // smallest subnormal: -745.1332191019411 -> 5e-324
      {Fn::Exp, 0xc0874910d52d3052, 0x0000000000000000},  // rounds to zero: -745.1332191019412 -> 0.0
      {Fn::Sin, 0x0010000000000000, 0x0010000000000000},  // smallest normal: 2.2250738585072014e-308 -> 2.2250738585072014e-308
      {Fn::Sin, 0x000fffffffffffff, 0x000fffffffffffff},  // largest subnormal: 2.225073858507201e-308 -> 2.225073858507201e-308
      {Fn::Exp, 0x3ff6a09e667f3bcd, 0x401073f7e8448776},  // top of the formula range: 1.4142135623730951 -> 4.1132503787829275
      {Fn::Exp, 0xbff6a09e667f3bcd, 0x3fcf1e72fbc0ac97},  // bottom of the formula range: -1.4142135623730951 -> 0.2431167344342142
      {Fn::Cos, 0x401ebbbffb641155, 0x3fc5bc2e1215d028},  // hard to round: 7.683349540693901 -> 0.16980529673640032
      {Fn::Cos, 0x425b6441b180ad9e, 0x3fe31d47b1a3f64c},  // hard to round: 470584575490.71277 -> 0.5973242253819051 (correctly rounded: 0x3fe31d47b1a3f64d)
      {Fn::Sin, 0x40ed539401074c89, 0xbfd589a651a732d2},  // hard to round: 60060.62512555073 -> -0.33652646993577406
      {Fn::Sin, 0x41206a14d00a4066, 0x3fe25d9ab2580c2a},  // hard to round: 537866.4063282132 -> 0.5739263041763298 (correctly rounded: 0x3fe25d9ab2580c29)
      {Fn::Sin, 0x4363d0db58c84f4e, 0x3fedb16489098754},  // hard to round: 4.462132050752165e+16 -> 0.9279043842800356 (correctly rounded: 0x3fedb16489098753)
      {Fn::Exp, 0xbfde0bbc1610e01c, 0x3fe402c091bcf677},  // hard to round: -0.4694662299621102 -> 0.6253359648178066 (correctly rounded: 0x3fe402c091bcf676)
      {Fn::Exp, 0x3fded05718a53e18, 0x3ff9e5270936439d},  // hard to round: 0.48146607786927254 -> 1.6184454307405993 (correctly rounded: 0x3ff9e5270936439c)
      {Fn::Exp, 0x3ff4135538423fd2, 0x400c0e0a94d64e8e},  // hard to round: 1.2547199437722054 -> 3.506856119909407
  };
  // clang-format on
  for (const Case& c : cases) {
    const double x = std::bit_cast<double>(c.argument);
    const double y = c.fn == Fn::Sin   ? hoohash_sin(x)
                     : c.fn == Fn::Cos ? hoohash_cos(x)
                                       : hoohash_exp(x);
    EXPECT_EQ(c.result, std::bit_cast<uint64_t>(y))
        << "fn " << static_cast<int>(c.fn) << " of " << x << std::hexfloat << " (" << x << ")";
  }
}

// One element of the formula branch per band, on inputs where a fused
// multiply-add (contraction) changes the result; computed one rounding at a
// time with glibc's functions.
TEST(Hoohash, FormulaElementsRoundEveryOperation) {
  struct Case {
    uint64_t m;
    uint64_t x;
    double v;
    double b;
    uint64_t e;
  };
  const Case cases[] = {
      {0x4119bd096cee6e09, 0x41ea2ff359400000, 6.0, 179.0, 0x40850bb8d4730f98},   // sin^2 band
      {0x41222383c0cdbe04, 0x41dd3277da800000, 14.0, 47.0, 0x3f1c45aeb823a7a0},   // 1/sqrt band
      {0x411698a820a893a8, 0x41df8c62b5800000, 12.0, 173.0, 0x40ac3a8befdb9726},  // exp band
  };
  for (const Case& c : cases) {
    const double e =
        hoohash_formula_element(std::bit_cast<double>(c.m), std::bit_cast<double>(c.x), c.v, c.b);
    EXPECT_EQ(c.e, std::bit_cast<uint64_t>(e)) << e;
  }
  // A zero nibble gives +0.0 whatever the other inputs.
  EXPECT_EQ(0u, std::bit_cast<uint64_t>(hoohash_formula_element(1e6, 4294967295.0, 0.0, 255.0)));
}

TEST(Hoohash, MatrixElementsOfReferenceJob) {
  const auto matrix = hoohash_matrix(counting_hash());
  EXPECT_EQ(58915.321030401465, (*matrix)[0][0]);
  EXPECT_EQ(0x40ecc46a45e18c6au, std::bit_cast<uint64_t>((*matrix)[0][0]));
  EXPECT_EQ(0x41229c64418d15e5u, std::bit_cast<uint64_t>((*matrix)[0][1]));
  EXPECT_EQ(0x411e3f835de6a683u, std::bit_cast<uint64_t>((*matrix)[63][63]));
  for (const auto& row : *matrix) {
    for (double e : row) {
      EXPECT_GE(e, 0.0);
      EXPECT_LE(e, 1000000.0);
    }
  }
}

// The one-shot form rebuilds input and matrix; it must agree with the
// prepared form on any job, including nonces whose low byte is 0 or 255.
TEST(Hoohash, OneShotEqualsPreparedMatrixOnRandomJobs) {
  std::mt19937_64 rng(5);
  for (int job = 0; job < 4; ++job) {
    std::array<uint8_t, 32> pre_pow_hash;
    for (auto& b : pre_pow_hash) b = static_cast<uint8_t>(rng());
    const uint64_t timestamp = rng();
    const auto matrix = hoohash_matrix(pre_pow_hash);
    const auto prefix = make_pow_prefix(pre_pow_hash.data(), timestamp);
    for (uint64_t nonce : {uint64_t{0}, uint64_t{255}, rng(), rng()}) {
      EXPECT_EQ(hoohash_from_pre_pow_hash(pre_pow_hash, timestamp, nonce),
                hoohash_with_matrix(prefix, nonce, *matrix));
    }
  }
}

// A zero pre_pow_hash leaves the generator at zero: every element is 0.0 and
// the hash still completes.
TEST(Hoohash, ZeroPrePowHashGivesZeroMatrixAndStillHashes) {
  const std::array<uint8_t, 32> zero{};
  const auto matrix = hoohash_matrix(zero);
  for (const auto& row : *matrix) {
    for (double e : row) EXPECT_EQ(0.0, e);
  }
  EXPECT_EQ(hoohash_from_pre_pow_hash(zero, 1, 2),
            hoohash_with_matrix(make_pow_prefix(zero.data(), 1), 2, *matrix));
}

}  // namespace
}  // namespace drovik::pow
