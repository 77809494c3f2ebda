// Checking a runtime asset's bytes against its manifest entry and the
// entry's Ed25519 signature, and the text that is signed.
//
// Pure functions; thread-safe. libsodium must be usable (sodium_init is
// called on first use).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "plugins/assets/manifest.h"

namespace drovik::plugins {

// "drovik-asset-v1\nkind=…\nfilename=…\n…size=…\n" with the entry's values as
// stored; an absent arch or label gives an empty value.
std::string runtime_asset_signed_text(const DownloadAsset& asset);

// Checks, first failure returned: size, SHA-256, no control character in a
// signed field, key configured, signature algorithm, key hex, signature hex,
// key is a curve point, signature. `public_key_hex` is the build's key text
// (white space around it ignored; empty means no key).
Status verify_runtime_asset(const DownloadAsset& asset, std::string_view bytes,
                            std::string_view public_key_hex);

// Hex text to exactly `size` bytes, with the decoder's error text
// ("Odd number of digits", "Invalid string length", "Invalid character 'x'
// at position n").
Expected<std::string> decode_hex_exact(std::string_view hex, std::size_t size);

}  // namespace drovik::plugins
