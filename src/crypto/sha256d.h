// SHA-256 applied twice, the hash of Bitcoin-style headers, transactions and
// merkle trees. SHA-256 itself comes from libsodium (link drovik::sodium).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace drovik::crypto {

inline std::array<std::uint8_t, 32> sha256d(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  crypto_hash_sha256(first.data(), data.data(), data.size());
  crypto_hash_sha256(second.data(), first.data(), first.size());
  return second;
}

}  // namespace drovik::crypto
