#include "pow/memhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/text.h"
#include "support/hex_bytes.h"

namespace drovik::pow {
namespace {

struct MemhashCase {
  uint8_t pre_pow_first;  // pre_pow_hash = first, first+1, ... (32 bytes)
  uint64_t timestamp;
  uint64_t nonce;
  const char* result;
};

TEST(Memhash, ReferenceValue) {
  uint8_t pre_pow_hash[32];
  for (int i = 0; i < 32; ++i) pre_pow_hash[i] = static_cast<uint8_t>(i);
  const PowPrefix prefix = make_pow_prefix(pre_pow_hash, 0x0000018C5A3B2C1D);
  const auto hasher = blake3_prefix_state(prefix);
  EXPECT_EQ("c7a26d93e447d71b99e056bbc6b98bf5b775105c0188ef6afd6ed2fe22f8d01a",
            drovik::test::hash_hex(mem_hash(hasher, 0x0000018C5A3B2C1D, 0x0123456789ABCDEF)));
}

// The job's prefix state continued with the nonce gives H, the hash the
// evaluation starts from.
TEST(Memhash, PrefixStateGivesTheReferenceH) {
  uint8_t pre_pow_hash[32];
  for (int i = 0; i < 32; ++i) pre_pow_hash[i] = static_cast<uint8_t>(i);
  const PowPrefix prefix = make_pow_prefix(pre_pow_hash, 0x0000018C5A3B2C1D);
  const uint64_t nonce = 0x0123456789ABCDEF;
  uint8_t h[32];
  memhash_detail::prefix_hash(blake3_prefix_state(prefix), nonce, h);
  EXPECT_EQ("bd043bf551f3cfdd60f61c88ac6687a5d023386f9561905f7097b95fc75a80c0", to_hex(h, 32));
  // The same as hashing prefix and nonce in one go.
  uint8_t input[80];
  std::memcpy(input, prefix.data(), 72);
  std::memcpy(input + 72, &nonce, 8);
  uint8_t whole[32];
  crypto::blake3_hash(input, sizeof input, whole);
  EXPECT_EQ(to_hex(whole, 32), to_hex(h, 32));
}

TEST(Memhash, PrefixLayout) {
  uint8_t pre_pow_hash[32];
  for (int i = 0; i < 32; ++i) pre_pow_hash[i] = static_cast<uint8_t>(0xA0 + i);
  const PowPrefix prefix = make_pow_prefix(pre_pow_hash, 0x0102030405060708);
  EXPECT_EQ(0, std::memcmp(prefix.data(), pre_pow_hash, 32));
  const uint8_t ts[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, std::memcmp(prefix.data() + 32, ts, 8));
  for (size_t i = 40; i < 72; ++i) EXPECT_EQ(0, prefix[i]);
}

TEST(Memhash, TimestampChangesTheResult) {
  uint8_t pre_pow_hash[32] = {};
  const auto a = mem_hash(blake3_prefix_state(make_pow_prefix(pre_pow_hash, 1)), 1, 42);
  const auto b = mem_hash(blake3_prefix_state(make_pow_prefix(pre_pow_hash, 2)), 2, 42);
  EXPECT_NE(a, b);
}

// Every instruction-set kernel gives the portable result.
TEST(Memhash, EveryKernelMatchesThePortableOne) {
  using namespace memhash_detail;
  const Kernel* kernels[8];
  const size_t n = available_kernels(kernels, 8);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    uint8_t h[32];
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    const uint64_t timestamp = rng(), nonce = rng();
    const Hash32 expected = finish_portable(h, timestamp, nonce);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(drovik::test::hash_hex(expected), drovik::test::hash_hex(kernels[k]->finish(h, timestamp, nonce))) << kernels[k]->name;
    }
  }
}

}  // namespace
}  // namespace drovik::pow
