/*
 * Decides whether downloaded bytes may stand for a manifest entry, working from the cheapest check
 * to the signature. The size and SHA-256 tie the bytes to the entry; the Ed25519 signature then
 * ties the entry's own fields, hash and size included, to the build's public key. The signature
 * therefore covers the file only through the hash, so neither half is enough alone. Failures come
 * back as error values, with text taken from the entry escaped before it is put in a message.
 */
#include "plugins/assets/verify.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <mutex>

#include "common/text.h"

namespace drovik::plugins {
namespace {

bool sodium_ready() {
  // The static runs the initialisation once, even with several threads calling; a return of 1
  // means libsodium was already initialised and counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Expected<std::string> decode_hex_exact(std::string_view hex, std::size_t size) {
  // The order decides the message: for a 32-byte key, 63 digits report an odd number, while 62
  // report an invalid length.
  if (hex.size() % 2 != 0) return make_error("Odd number of digits");
  if (hex.size() != size * 2) return make_error("Invalid string length");
  std::string out(size, '\0');
  const auto fault = decode_hex_into(hex, reinterpret_cast<unsigned char*>(out.data()));
  if (!fault) return out;
  // Show the whole character, not one byte of it.
  const auto ch = decode_utf8(hex.substr(fault->position));
  // A position that does not start a valid UTF-8 character falls back to showing one byte.
  const std::string_view shown = hex.substr(fault->position, ch ? ch->size : 1);
  return make_error("Invalid character '{}' at position {}", escape_control(shown),
                    fault->position);
}

std::string runtime_asset_signed_text(const DownloadAsset& a) {
  // Signer and checker must build this text byte for byte alike, so a changed order, label or
  // final line feed invalidates existing signatures.
  return fmt::format(
      "drovik-asset-v1\nkind={}\nfilename={}\nplatform={}\nversion={}\nalgo={}\nbackend={}\n"
      "arch={}\nlabel={}\nsha256={}\nsize={}\n",
      a.kind, a.filename, a.platform, a.version, a.algo, a.backend, a.arch.value_or(""),
      a.label.value_or(""), a.sha256, a.size);
}

Status verify_runtime_asset(const DownloadAsset& asset, std::string_view bytes,
                            std::string_view public_key_hex) {
  const std::string name = escape_control(asset.filename, 512);
  if (bytes.size() != asset.size)
    return make_error("runtime asset {} size mismatch: expected {}, got {}", name, asset.size,
                      bytes.size());

  // Without a working libsodium nothing can be hashed, so the asset is refused rather than
  // accepted unchecked.
  if (!sodium_ready()) return make_error("runtime asset {} hash mismatch", name);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  // Only this comparison forgives case and surrounding white space; the signed text uses the
  // stored hash unchanged.
  const std::string expected = ascii_lower(trim(asset.sha256));
  if (expected != to_hex(digest.data(), digest.size()))
    return make_error("runtime asset {} hash mismatch", name);

  // The signed text joins values with line feeds: a value holding one could
  // make two different entries sign alike.
  const std::pair<std::string_view, const std::string*> signed_fields[] = {
      {"kind", &asset.kind},       {"filename", &asset.filename}, {"platform", &asset.platform},
      {"version", &asset.version}, {"algo", &asset.algo},         {"backend", &asset.backend},
      {"sha256", &asset.sha256}};
  // The size is a number and cannot hold a control character, so it is not in the table; the two
  // optional fields follow separately.
  for (const auto& [field, value] : signed_fields)
    if (has_control(*value))
      return make_error("runtime asset {} has a control character in {}", name, field);
  if (has_control(asset.arch.value_or("")))
    return make_error("runtime asset {} has a control character in arch", name);
  if (has_control(asset.label.value_or("")))
    return make_error("runtime asset {} has a control character in label", name);

  const std::string_view key_text = trim(public_key_hex);
  if (key_text.empty())
    return make_error("runtime asset public key is not configured in this drovik build");
  if (ascii_lower(asset.signature_algorithm) != "ed25519")
    return make_error("unsupported runtime asset signature algorithm: {}",
                      escape_control(asset.signature_algorithm, 128));
  // The exact length matters here: the libsodium calls below take bare pointers and read a fixed
  // number of bytes from key and signature.
  auto key = decode_hex_exact(key_text, crypto_sign_PUBLICKEYBYTES);
  if (!key) return make_error("invalid runtime asset public key hex: {}", key.error().message);
  auto signature = decode_hex_exact(trim(asset.signature), crypto_sign_BYTES);
  if (!signature)
    return make_error("invalid runtime asset signature hex: {}", signature.error().message);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  if (crypto_core_ed25519_is_valid_point(key_bytes) != 1)
    return make_error("invalid runtime asset public key: not a valid Ed25519 point");
  const std::string text = runtime_asset_signed_text(asset);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key_bytes) != 0)
    return make_error("runtime asset signature verification failed for {}: {}", name,
                      "signature does not match");
  return {};
}

}  // namespace drovik::plugins
