#include "pow/memhash.h"

#include <cstring>

#include "crypto/blake3_impl.h"
#include "crypto/variant_choice.h"
#include "pow/memhash_core.h"

namespace drovik::pow {
namespace memhash_detail {
namespace {

struct PortableBlake3 {
  static void hash32(const uint8_t in[32], uint8_t out[32]) {
    crypto::blake3_hash_small(in, 32, out);
  }
  static void hash40(const uint8_t in[40], uint8_t out[32]) {
    crypto::blake3_hash_small(in, 40, out);
  }
  static void first_words8(const uint32_t w[8], uint64_t r, uint64_t nonce, uint32_t g[8]) {
    uint8_t in[20];
    std::memcpy(in + 4, &r, 8);
    std::memcpy(in + 12, &nonce, 8);
    for (int j = 0; j < 8; ++j) {
      std::memcpy(in, &w[j], 4);
      uint8_t out[32];
      crypto::blake3_hash_small(in, sizeof(in), out);
      g[j] = le32(out);
    }
  }
};

constexpr Kernel kPortable{"portable", finish_portable};
constexpr Kernel kAvx2{"avx2", finish_avx2};
constexpr Kernel kAvx512{"avx512", finish_avx512};
constexpr crypto::Variant<const Kernel*> kVariants[] = {
    {&kPortable, 0}, {&kAvx2, crypto::kCpuAvx2}, {&kAvx512, crypto::kCpuAvx512}};

const Kernel& chosen_kernel() {
  static const Kernel& kernel = *crypto::fastest_variant(kVariants);
  return kernel;
}

}  // namespace

Hash32 finish_portable(const uint8_t h[32], uint64_t timestamp, uint64_t nonce) {
  return finish<PortableBlake3>(h, timestamp, nonce);
}

size_t available_kernels(const Kernel** out, size_t max) {
  return crypto::supported_variants(kVariants, out, max);
}

}  // namespace memhash_detail

PowPrefix make_pow_prefix(const uint8_t pre_pow_hash[32], uint64_t timestamp) {
  PowPrefix prefix{};
  std::memcpy(prefix.data(), pre_pow_hash, 32);
  std::memcpy(prefix.data() + 32, &timestamp, 8);  // little-endian host
  return prefix;
}

MemhashPrefix blake3_prefix_state(const PowPrefix& pow_prefix) {
  namespace b3 = crypto::blake3_detail;
  static_assert(kPowPrefixLen == crypto::kBlake3BlockLen + 8);
  MemhashPrefix prefix;
  std::memcpy(prefix.cv, b3::kIv, sizeof prefix.cv);
  b3::compress_in_place(prefix.cv, pow_prefix.data(), crypto::kBlake3BlockLen, 0, b3::kChunkStart);
  std::memcpy(prefix.tail, pow_prefix.data() + crypto::kBlake3BlockLen, 8);
  return prefix;
}

void memhash_detail::prefix_hash(const MemhashPrefix& prefix, uint64_t nonce, uint8_t h[32]) {
  namespace b3 = crypto::blake3_detail;
  // The chunk's last block: the prefix's last 8 bytes and the nonce.
  alignas(8) uint8_t block[crypto::kBlake3BlockLen] = {};
  std::memcpy(block, prefix.tail, 8);
  std::memcpy(block + 8, &nonce, 8);  // little-endian host
  uint32_t cv[8];
  std::memcpy(cv, prefix.cv, sizeof cv);
  b3::compress_in_place(cv, block, 16, 0, b3::kChunkEnd | b3::kRoot);
  for (int i = 0; i < 8; ++i) b3::store32(h + 4 * i, cv[i]);
}

Hash32 mem_hash(const MemhashPrefix& prefix, uint64_t timestamp, uint64_t nonce) {
  uint8_t h[32];
  memhash_detail::prefix_hash(prefix, nonce, h);
  return memhash_detail::chosen_kernel().finish(h, timestamp, nonce);
}

}  // namespace drovik::pow
