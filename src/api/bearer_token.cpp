#include "api/bearer_token.h"

#include <sodium.h>

#include <string_view>

#include "common/check.h"

namespace drovik::api {
namespace {

ApiReply refusal() {
  return ApiReply{401, "text/plain; charset=utf-8", kBearerRefusal, {}};
}

// Visible ASCII, blank and tab only.
bool printable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

void sha256(std::string_view text, unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

std::optional<ApiReply> check_bearer_token(const std::optional<std::string>& token,
                                           const std::vector<std::string>& authorization) {
  if (!token) return std::nullopt;
  if (authorization.empty()) return refusal();
  const std::string& value = authorization.front();  // only the first one counts
  if (!printable_header_value(value)) return refusal();

  static const bool sodium_ready = sodium_init() >= 0;
  DROVIK_CHECK(sodium_ready);
  const std::string expected = "Bearer " + *token;
  unsigned char given_digest[crypto_hash_sha256_BYTES];
  unsigned char expected_digest[crypto_hash_sha256_BYTES];
  sha256(value, given_digest);
  sha256(expected, expected_digest);
  const bool same = sodium_memcmp(given_digest, expected_digest, sizeof given_digest) == 0;
  sodium_memzero(expected_digest, sizeof expected_digest);
  if (!same) return refusal();
  return std::nullopt;
}

}  // namespace drovik::api
