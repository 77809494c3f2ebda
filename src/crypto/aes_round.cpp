#include "crypto/aes_round.h"

#include <array>
#include <cstring>

#include "common/check.h"
#include "crypto/variant_choice.h"

namespace drovik::crypto {
namespace aes_detail {
void aes_round_aesni(uint8_t block[16], const uint8_t round_key[16]);
}

namespace {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box built from its definition (multiplicative inverse in GF(2^8),
// then the affine map), so no table of magic numbers can hold a typo.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;  // x^254 = x^-1, and 0 maps to 0
    if (x != 0) {
      uint8_t acc = 1;
      for (int i = 0; i < 254; ++i) acc = gf_mul(acc, static_cast<uint8_t>(x));
      inv = acc;
    }
    box[x] = inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63;
  }
  return box;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

void aes_round_software(uint8_t block[16], const uint8_t round_key[16]) {
  uint8_t s[16];
  // SubBytes and ShiftRows together: row r of column c comes from column c + r.
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) s[4 * c + r] = kSbox[block[4 * ((c + r) % 4) + r]];
  }
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    // 2a_r ^ 3a_{r+1} ^ a_{r+2} ^ a_{r+3} = a_r ^ all ^ 2(a_r ^ a_{r+1})
    col[0] = a0 ^ all ^ xtime(a0 ^ a1);
    col[1] = a1 ^ all ^ xtime(a1 ^ a2);
    col[2] = a2 ^ all ^ xtime(a2 ^ a3);
    col[3] = a3 ^ all ^ xtime(a3 ^ a0);
  }
  for (int i = 0; i < 16; ++i) block[i] = s[i] ^ round_key[i];
}

constexpr Variant<AesRoundPath> kVariants[] = {{AesRoundPath::kSoftware, 0},
                                               {AesRoundPath::kAesNi, kCpuAesNi}};

}  // namespace

bool aes_round_path_supported(AesRoundPath path) {
  return variant_supported(kVariants, path);
}

AesRoundPath aes_round_best_path() {
  static const AesRoundPath best = fastest_variant(kVariants);
  return best;
}

void aes_round(AesRoundPath path, uint8_t block[16], const uint8_t round_key[16]) {
  DROVIK_CHECK(aes_round_path_supported(path));
  if (path == AesRoundPath::kAesNi) {
    aes_detail::aes_round_aesni(block, round_key);
  } else {
    aes_round_software(block, round_key);
  }
}

void aes_round(uint8_t block[16], const uint8_t round_key[16]) {
  aes_round(aes_round_best_path(), block, round_key);
}

}  // namespace drovik::crypto
