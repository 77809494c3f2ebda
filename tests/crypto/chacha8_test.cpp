#include "crypto/chacha8.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "support/hex_bytes.h"

namespace drovik::crypto {
namespace {

using test::hex_bytes;

constexpr ChaChaPath kChaChaPaths[] = {ChaChaPath::kScalar, ChaChaPath::kSsse3, ChaChaPath::kAvx2,
                                    ChaChaPath::kAvx512};

std::vector<uint8_t> keystream(ChaChaPath path, int rounds, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& nonce, uint32_t counter, size_t blocks) {
  std::vector<uint8_t> out(blocks * kChaChaBlockSize, 0xa5);
  chacha_keystream(path, rounds, key.data(), nonce.data(), counter, out.data(), blocks);
  return out;
}

// RFC 8439: the block function example (2.3.2), the first keystream vector of
// appendix A.1, and the encryption example (2.4.2), which spans two blocks.
TEST(ChaCha, Rfc8439VectorsOnEveryPath) {
  const auto key = hex_bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto cipher = hex_bytes(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd"
      "62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf80681"
      "8ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
  for (ChaChaPath path : kChaChaPaths) {
    if (!chacha_path_supported(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    EXPECT_EQ(hex_bytes("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"),
              keystream(path, 20, key, hex_bytes("000000090000004a00000000"), 1, 1));
    EXPECT_EQ(hex_bytes("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"),
              keystream(path, 20, std::vector<uint8_t>(32), std::vector<uint8_t>(12), 0, 1));
    auto stream = keystream(path, 20, key, hex_bytes("000000000000004a00000000"), 1, 2);
    std::vector<uint8_t> got(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) got[i] = static_cast<uint8_t>(plain[i]) ^ stream[i];
    EXPECT_EQ(cipher, got);
  }
}

// Long runs at 20 rounds against libsodium's IETF ChaCha20, which starts at
// any block counter.
TEST(ChaCha, MatchesLibsodiumAtTwentyRounds) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  std::vector<uint8_t> key(32), nonce(12);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : nonce) b = static_cast<uint8_t>(rng());
  const size_t blocks = 37;
  const uint32_t counter = 12345;
  std::vector<uint8_t> expected(blocks * kChaChaBlockSize, 0);
  crypto_stream_chacha20_ietf_xor_ic(expected.data(), expected.data(), expected.size(),
                                     nonce.data(), counter, key.data());
  for (ChaChaPath path : kChaChaPaths) {
    if (!chacha_path_supported(path)) continue;
    EXPECT_EQ(expected, keystream(path, 20, key, nonce, counter, blocks)) << static_cast<int>(path);
  }
}

// Every vector path equals the scalar one at 8 rounds, for lengths around the
// vector widths and a counter that wraps inside a vector group.
TEST(ChaCha, VectorPathsEqualScalarAtEightRounds) {
  std::mt19937 rng(11);
  std::vector<uint8_t> key(32), nonce(12);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : nonce) b = static_cast<uint8_t>(rng());
  struct Case {
    uint32_t counter;
    size_t blocks;
  } cases[] = {{0, 1},  {0, 3},  {0, 4},  {0, 7},    {0, 8},           {0, 9},
               {0, 13}, {0, 16}, {0, 31}, {5, 2124}, {0xfffffffd, 12}, {0xfffffff9, 16}};
  for (const auto& c : cases) {
    const auto scalar = keystream(ChaChaPath::kScalar, 8, key, nonce, c.counter, c.blocks);
    for (ChaChaPath path : kChaChaPaths) {
      if (!chacha_path_supported(path)) continue;
      EXPECT_EQ(scalar, keystream(path, 8, key, nonce, c.counter, c.blocks))
          << "path " << static_cast<int>(path) << " counter " << c.counter << " blocks "
          << c.blocks;
    }
  }
  // The default entry point is ChaCha8 on the best path, and a later start
  // continues the same stream.
  std::vector<uint8_t> out(2 * kChaChaBlockSize);
  chacha8_keystream(key.data(), nonce.data(), 3, out.data(), 2);
  const auto scalar = keystream(ChaChaPath::kScalar, 8, key, nonce, 0, 5);
  EXPECT_EQ(std::vector<uint8_t>(scalar.begin() + 3 * 64, scalar.end()), out);
}

}  // namespace
}  // namespace drovik::crypto
