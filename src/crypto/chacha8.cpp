#include "crypto/chacha8.h"

#include <bit>
#include <cstring>

#include "common/check.h"
#include "crypto/chacha_internal.h"
#include "crypto/variant_choice.h"
#include "crypto/wipe.h"

namespace drovik::crypto {
namespace {

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = std::rotl(d, 16);
  c += d, b ^= c, b = std::rotl(b, 12);
  a += b, d ^= a, d = std::rotl(d, 8);
  c += d, b ^= c, b = std::rotl(b, 7);
}

void keystream_scalar(uint32_t state[16], int double_rounds, uint8_t* out, size_t blocks) {
  for (size_t n = 0; n < blocks; ++n, out += kChaChaBlockSize) {
    uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    chacha_detail::rounds(x, double_rounds, quarter_round);
    for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + state[i]);
    ++state[12];
    secure_zero(x, sizeof x);
  }
}

constexpr Variant<ChaChaPath> kVariants[] = {{ChaChaPath::kScalar, 0},
                                             {ChaChaPath::kSsse3, kCpuSsse3},
                                             {ChaChaPath::kAvx2, kCpuAvx2},
                                             {ChaChaPath::kAvx512, kCpuAvx512}};

}  // namespace

bool chacha_path_supported(ChaChaPath path) {
  // Each path implies the narrower ones.
  return static_cast<int>(path) <= static_cast<int>(chacha_best_path());
}

ChaChaPath chacha_best_path() {
  static const ChaChaPath best = fastest_variant(kVariants);
  return best;
}

void chacha_keystream(ChaChaPath path, int rounds, const uint8_t key[32], const uint8_t nonce[12],
                      uint32_t counter, uint8_t* out, size_t blocks) {
  DROVIK_CHECK(rounds > 0 && rounds % 2 == 0);
  DROVIK_CHECK(chacha_path_supported(path));
  // "expand 32-byte k" as four little-endian words.
  uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = load_le32(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = load_le32(nonce + 4 * i);

  const int double_rounds = rounds / 2;
  // Each vector path writes whole groups; the tail goes to the next narrower
  // path, and the last few blocks to the scalar one.
  using Group = size_t (*)(const uint32_t*, int, uint8_t*, size_t);
  const Group widest_first[] = {chacha_detail::keystream_avx512, chacha_detail::keystream_avx2,
                                chacha_detail::keystream_ssse3};
  const int first = static_cast<int>(ChaChaPath::kAvx512) - static_cast<int>(path);
  for (int g = first; g < 3; ++g) {
    const size_t done = widest_first[g](state, double_rounds, out, blocks);
    state[12] += static_cast<uint32_t>(done);
    out += done * kChaChaBlockSize;
    blocks -= done;
  }
  keystream_scalar(state, double_rounds, out, blocks);
  secure_zero(state, sizeof state);
}

void chacha8_keystream(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter,
                       uint8_t* out, size_t blocks) {
  chacha_keystream(chacha_best_path(), 8, key, nonce, counter, out, blocks);
}

}  // namespace drovik::crypto
