/*
 * Seals the settings text with ChaCha20-Poly1305 and opens it again. Both directions derive the
 * same key from the key material, so a change to the hashed parts or their order makes data sealed
 * earlier fail to open. The derived key lives only for one call and is wiped before the call
 * returns.
 */
#include "client/devfee_seal.h"

#include <sodium.h>

#include <algorithm>

#include "common/text.h"
#include "crypto/blake3.h"

namespace drovik::client {
namespace {

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

// Length and digits are checked up front, so the slices below are known to be in range and valid.
// The 176 digits split into 48 for `first`, 64 for `second` and 64 left as text.
Expected<DevfeeKeyMaterial> parse_devfee_key_material(std::string_view hex) {
  if (hex.size() != kDevfeeKeyMaterialHexDigits || !is_hex(hex)) {
    return make_error("devfee key material must be {} hex digits", kDevfeeKeyMaterialHexDigits);
  }
  DevfeeKeyMaterial material;
  from_hex(hex.substr(0, 48), material.first.data(), material.first.size());
  from_hex(hex.substr(48, 64), material.second.data(), material.second.size());
  // Kept as text because the characters themselves are hashed: the same value in upper and lower
  // case gives different keys.
  material.value_hex = std::string(hex.substr(112));
  return material;
}

// The parts are hashed without separators, which stays unambiguous because parsed material has
// fixed lengths.
std::array<std::uint8_t, 32> derive_devfee_key(const DevfeeKeyMaterial& material) {
  crypto::Blake3Hasher hasher;
  hasher.update(material.first.data(), material.first.size());
  hasher.update(material.second.data(), material.second.size());
  hasher.update(kDevfeeKeyContext.data(), kDevfeeKeyContext.size());
  hasher.update(material.value_hex.data(), material.value_hex.size());
  hasher.update(kDevfeeSettingsLabel.data(), kDevfeeSettingsLabel.size());
  std::array<std::uint8_t, 32> key{};
  hasher.finalize(key.data(), key.size());
  return key;
}

Sealed seal_devfee_settings(std::string_view plaintext, const DevfeeKeyMaterial& material) {
  DROVIK_CHECK(sodium_init() >= 0);
  auto key = derive_devfee_key(material);
  Sealed sealed;
  std::array<std::uint8_t, 32> digest{};
  crypto::blake3_hash(plaintext.data(), plaintext.size(), digest.data());
  // The nonce is the first 12 bytes of the 32-byte digest, so sealing the same text with the same
  // material gives identical output.
  std::copy_n(digest.begin(), sealed.nonce.size(), sealed.nonce.begin());
  // The tag follows the ciphertext, so 100 bytes of plaintext need 116.
  sealed.ciphertext_and_tag.resize(plaintext.size() + kDevfeeTagBytes);
  unsigned long long written = 0;
  // No additional data is bound in; opening must pass none either, or the tag will not match.
  crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.ciphertext_and_tag.data(), &written,
      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nullptr, 0,
      nullptr, sealed.nonce.data(), key.data());
  sodium_memzero(key.data(), key.size());
  return sealed;
}

Expected<std::string> open_devfee_settings(const SealedDevfeeSettings& sealed) {
  DROVIK_CHECK(sodium_init() >= 0);
  DROVIK_CHECK(sealed.material != nullptr);
  const auto failed = [](std::string_view cause) {
    return make_error("failed to decrypt {}: {}", kDevfeeSettingsLabel, cause);
  };
  // Below 16 bytes the unsigned subtraction that sizes the plaintext would wrap. Exactly 16 bytes
  // is allowed and stands for an empty text.
  if (sealed.ciphertext_and_tag.size() < kDevfeeTagBytes) return failed("sealed data too short");
  auto key = derive_devfee_key(*sealed.material);
  std::string plaintext(sealed.ciphertext_and_tag.size() - kDevfeeTagBytes, '\0');
  unsigned long long written = 0;
  // libsodium checks the tag in constant time before deciphering anything.
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plaintext.data()), &written, nullptr,
      sealed.ciphertext_and_tag.data(), sealed.ciphertext_and_tag.size(), nullptr, 0,
      sealed.nonce.data(), key.data());
  // Wiped before the result is examined, so the failure path clears the key too.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return failed("authentication tag mismatch");
  return plaintext;
}

}  // namespace drovik::client
