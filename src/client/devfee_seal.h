// Sealing of the built-in dev fee table: ChaCha20-Poly1305 (IETF) under a key
// that is the BLAKE3 hash of the key material. The build seals the table's
// JSON file with these functions and the program opens it with them.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace drovik::client {

inline constexpr std::string_view kDevfeeSettingsLabel = "drovik devfee settings";
inline constexpr std::string_view kDevfeeKeyContext = "drovik 2026 built-in devfee table key";
inline constexpr std::size_t kDevfeeNonceBytes = 12;
inline constexpr std::size_t kDevfeeTagBytes = 16;
// The key material as one hex text: 24 bytes, 32 bytes and a 32-byte value.
inline constexpr std::size_t kDevfeeKeyMaterialHexDigits = 2 * (24 + 32 + 32);

struct DevfeeKeyMaterial {
  std::array<std::uint8_t, 24> first{};
  std::array<std::uint8_t, 32> second{};
  std::string value_hex;  // 64 hex digits, hashed as written
};

// The key material from its hex text; an error names what is wrong.
Expected<DevfeeKeyMaterial> parse_devfee_key_material(std::string_view hex);

// BLAKE3 of first | second | context | value_hex | label.
std::array<std::uint8_t, 32> derive_devfee_key(const DevfeeKeyMaterial& material);

struct SealedDevfeeSettings {
  std::span<const std::uint8_t> ciphertext_and_tag;
  std::span<const std::uint8_t, kDevfeeNonceBytes> nonce;
  const DevfeeKeyMaterial* material = nullptr;
};

// Ciphertext followed by the tag. The nonce is taken from a hash of the
// plaintext, so a changed table never reuses a nonce under the same key.
struct Sealed {
  std::array<std::uint8_t, kDevfeeNonceBytes> nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;
};
Sealed seal_devfee_settings(std::string_view plaintext, const DevfeeKeyMaterial& material);

// The plaintext, or "failed to decrypt {label}: {cause}" when the tag does not
// match. The caller wipes the plaintext after use.
Expected<std::string> open_devfee_settings(const SealedDevfeeSettings& sealed);

}  // namespace drovik::client
