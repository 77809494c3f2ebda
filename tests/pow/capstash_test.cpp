#include "pow/capstash.h"

#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "support/hex_bytes.h"

namespace drovik::pow {
namespace {

CapstashPrefix prefix_from_hex(const std::string& text) {
  CapstashPrefix prefix{};
  EXPECT_TRUE(from_hex(text, prefix.data(), prefix.size()));
  return prefix;
}

CapstashPrefix counting_prefix() {
  CapstashPrefix prefix;
  for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<uint8_t>(i);
  return prefix;
}

TEST(Capstash, KnownAnswers) {
  const struct {
    CapstashPrefix prefix;
    uint64_t worker_nonce;
    const char* result;
  } cases[] = {
      {counting_prefix(), 0x12345678,
       "d68fea49519141838d9afee3f73a772b33b20ca41e89c7b9b4ee6afa684c028a"},
      // Only the low 32 bits of the worker's nonce enter the header.
      {counting_prefix(), 0xFFFFFFFF12345678,
       "d68fea49519141838d9afee3f73a772b33b20ca41e89c7b9b4ee6afa684c028a"},
      // A real chain header.
      {prefix_from_hex("01000000" + std::string(64, '0') +
                       "57553bbccf7f169e57ec29eb9a1e8374d001c4bb5a4057d67ed2f28730d1656c"
                       "bc7ea169feff011d"),
       0x685C8401, "3c93cc0a7ee4ded0e3e3203f73cca11b10c36a6e518a920b8429132f00000000"},
  };
  for (const auto& c : cases) {
    const auto nonce = static_cast<uint32_t>(c.worker_nonce);
    EXPECT_EQ(c.result, drovik::test::hash_hex(capstash_hash(c.prefix, nonce)));
    EXPECT_EQ(c.result, drovik::test::hash_hex(capstash_hash(CapstashJob(c.prefix), nonce)));
  }
}

TEST(Capstash, RealHeaderMeetsItsTarget) {
  const CapstashPrefix prefix = prefix_from_hex(
      "01000000" + std::string(64, '0') +
      "57553bbccf7f169e57ec29eb9a1e8374d001c4bb5a4057d67ed2f28730d1656cbc7ea169feff011d");
  const Hash32 result = capstash_hash(CapstashJob(prefix), 0x685C8401);
  const U256 value = u256_from_le_bytes(result.data());
  // The last result byte is the most significant one.
  EXPECT_EQ(0u, value.limbs[3] >> 32);
  const U256 target = compact_bits_to_target(0x1d01fffe);
  EXPECT_TRUE(meets_target(value, target));
  EXPECT_FALSE(meets_target(value, compact_bits_to_target(0x1c01fffe)));
}

// Every kernel on this processor, from the per-job precomputation, equals the
// plain two-compression hash.
TEST(Capstash, PrecomputedPathEqualsTwoCompressions) {
  using namespace capstash_detail;
  const Kernel* kernels[8];
  const size_t n = available_kernels(kernels, 8);
  std::mt19937_64 rng(9);
  for (int job = 0; job < 50; ++job) {
    CapstashPrefix prefix;
    for (auto& b : prefix) b = static_cast<uint8_t>(rng());
    const CapstashJob precomputed(prefix);
    for (int i = 0; i < 40; ++i) {
      const auto nonce = static_cast<uint32_t>(i < 4 ? (i == 0 ? 0 : ~0u >> (8 * i)) : rng());
      const std::string expected = drovik::test::hash_hex(capstash_hash(prefix, nonce));
      ASSERT_EQ(expected, drovik::test::hash_hex(capstash_hash(precomputed, nonce))) << "nonce " << nonce;
      for (size_t k = 0; k < n; ++k) {
        ASSERT_EQ(expected, drovik::test::hash_hex(kernels[k]->hash(precomputed.midstate(), nonce)))
            << kernels[k]->name << " nonce " << nonce;
      }
    }
  }
}

}  // namespace
}  // namespace drovik::pow
