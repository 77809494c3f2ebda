/*
 * Decides whether a connected pool has proved itself a fee-exempt home pool, and supplies the host
 * text helpers this needs. verify_pool_attestation runs the text, nonce and age comparisons first
 * and leaves the signature to the end; every check must pass, and the first that fails supplies
 * the error. Host texts go through normalize_host before they are split or compared, so equality
 * here means equality of normalised text. The public key check also initialises libsodium, so it
 * has to come before the signature is verified.
 */
#include "client/devfee_attestation.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "common/text.h"

namespace drovik::client {
namespace {

constexpr std::string_view kPoolName = "drovik";
// Applies in both directions: an issue time 30000 ms behind or ahead of the local clock still
// passes, 30001 ms does not.
constexpr std::uint64_t kMaxAgeMs = 30000;

// Decodes exactly out.size() bytes; the error texts are the ones users see.
Status decode_hex(std::string_view hex, std::span<unsigned char> out) {
  // Parity is tested before length, so for a 32-byte key 63 digits report an odd count and 62
  // digits an invalid length.
  if (hex.size() % 2 != 0) return Error{"Odd number of digits"};
  if (hex.size() != 2 * out.size()) return Error{"Invalid string length"};
  // The decoder is given no output size; the two length checks above are what keep its writes
  // inside `out`.
  if (const auto fault = decode_hex_into(hex, out.data())) {
    // The character as text: one UTF-8 character, or the byte escaped.
    const std::size_t i = fault->position;
    auto c = decode_utf8(hex.substr(i));
    std::string shown = c ? std::string(hex.substr(i, c->size)) : escape_control(hex.substr(i, 1));
    return make_error("Invalid character '{}' at position {}", shown, i);
  }
  return {};
}

}  // namespace

std::string normalize_host(std::string_view text) {
  std::string_view t = trim(text);
  if (auto scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
  if (auto slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
  // Cutting the path can expose new trailing spaces, which would hide a trailing dot from the loop
  // below.
  t = trim(t);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return ascii_lower(t);
}

// "[::1]:3333" gives "::1", and a bracket that is not closed loses only the bracket. A suffix
// counts as a port only if it is all digits and something stands before the colon, so ":3333"
// comes back whole.
std::string host_without_port(std::string_view text) {
  std::string n = normalize_host(text);
  if (n.starts_with('[')) {
    auto close = n.find(']');
    return close == std::string::npos ? n.substr(1) : n.substr(1, close - 1);
  }
  auto colon = n.rfind(':');
  if (colon != std::string::npos && colon != 0 &&
      all_digits(std::string_view(n).substr(colon + 1))) {
    return n.substr(0, colon);
  }
  return n;
}

// Unlike host_without_port, this keeps the port, as text, so ports compare by spelling and "0443"
// differs from "443". Text after a closing bracket that is not a colon and digits is dropped,
// leaving no port.
HostPort split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto close = text.find(']'); close != std::string_view::npos) {
      HostPort out{std::string(text.substr(1, close - 1)), std::nullopt};
      std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(':') && all_digits(rest.substr(1)))
        out.port = std::string(rest.substr(1));
      return out;
    }
  }
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && all_digits(text.substr(colon + 1))) {
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  }
  return {std::string(text), std::nullopt};
}

bool in_home_pool_domain(std::string_view host, std::string_view home_pool_domain) {
  // Every text ends with the empty text, so an empty domain has to be refused before the suffix
  // test.
  if (home_pool_domain.empty()) return false;
  if (host == home_pool_domain) return true;
  // The dot test stops look-alikes: for domain "a.b", "x.a.b" matches and "xa.b" does not. The
  // strict size comparison comes first so that the index of that dot cannot wrap below zero. Case
  // matters, so both texts must already be lower case.
  return host.size() > home_pool_domain.size() && host.ends_with(home_pool_domain) &&
         host[host.size() - home_pool_domain.size() - 1] == '.';
}

// Two rules apply. For a host in the home domain, one list entry anywhere in that domain exempts
// it, whatever the sub-domain or port. Any other host must equal an entry in full, port included,
// so "x.y:1" is not covered by "x.y".
bool is_fee_exempt_host(std::string_view host, std::span<const std::string> fee_exempt_domains,
                        std::string_view home_pool_domain) {
  std::string n = normalize_host(host);
  std::string h = host_without_port(n);
  if (in_home_pool_domain(h, home_pool_domain)) {
    return std::any_of(fee_exempt_domains.begin(), fee_exempt_domains.end(),
                       [&](const std::string& entry) {
                         return in_home_pool_domain(host_without_port(entry), home_pool_domain);
                       });
  }
  return std::any_of(fee_exempt_domains.begin(), fee_exempt_domains.end(),
                     [&](const std::string& entry) { return normalize_host(entry) == n; });
}

// The signer must produce these exact bytes. Changing the order, the separators or the trimming
// makes signatures over the present layout fail.
std::string attestation_signed_text(std::string_view pool, std::string_view host,
                                    std::uint64_t issued_at, std::string_view client_nonce,
                                    std::string_view session_id) {
  return fmt::format("drovik-attest-v1|{}|{}|{}|{}|{}", trim(pool), trim(host), issued_at,
                     trim(client_nonce), trim(session_id));
}

Status check_attestation_public_key(std::string_view public_key_hex) {
  if (public_key_hex.empty()) return {};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  if (Status decoded = decode_hex(public_key_hex, key); !decoded) {
    return make_error("invalid drovik attestation public key: {}", decoded.error().message);
  }
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass; only a
  // negative result is a failure.
  DROVIK_CHECK(sodium_init() >= 0);
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return Error{"invalid drovik attestation public key bytes"};
  }
  return {};
}

Status verify_pool_attestation(const stratum::VeskaAttestation& attestation,
                               std::string_view connected_host,
                               std::string_view expected_client_nonce,
                               std::span<const std::string> fee_exempt_domains,
                               const AttestationTrust& trust, const WallClock& wall_clock) {
  // Without a key nothing can be proven; say so rather than report a
  // misleading check.
  if (trust.public_key_hex.empty()) {
    return Error{"attestation public key is not configured in this drovik build"};
  }
  if (trim(attestation.pool) != kPoolName) return Error{"attestation pool name mismatch"};

  const std::string c = normalize_host(connected_host);
  const std::string a = normalize_host(attestation.host);
  bool host_ok = a == c;
  if (!host_ok) {
    HostPort ap = split_host_port(a);
    HostPort cp = split_host_port(c);
    // An attestation for the bare home domain also covers its sub-domains on the same port. With
    // home domain "a.b", attested "a.b:1" is accepted for a connection to "eu.a.b:1", but not to
    // "eu.a.b:2" or to "eu.a.b" without a port.
    host_ok = !trust.home_pool_domain.empty() && ap.host == trust.home_pool_domain &&
              in_home_pool_domain(host_without_port(cp.host), trust.home_pool_domain) &&
              ap.port == cp.port;
  }
  if (!host_ok) return make_error("attestation host mismatch: expected {}, got {}", c, a);
  if (!is_fee_exempt_host(a, fee_exempt_domains, trust.home_pool_domain)) {
    return make_error("attested host {} is not fee-exempt", a);
  }
  // Ties the attestation to the nonce expected here, so one signed for another nonce is refused.
  // Only the received value is trimmed; the expected one must carry no surrounding spaces.
  if (trim(attestation.client_nonce) != expected_client_nonce) {
    return Error{"attestation client nonce mismatch"};
  }

  auto since_epoch = wall_clock().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge time.
  if (since_epoch.count() < 0) return Error{"second time provided was later than self"};
  auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The smaller value is subtracted from the larger because both are unsigned: issued at 1000 with
  // a clock at 900 gives 100 rather than a wrapped number.
  std::uint64_t age = now_ms > attestation.issued_at ? now_ms - attestation.issued_at
                                                     : attestation.issued_at - now_ms;
  if (age > kMaxAgeMs) return make_error("attestation is stale ({} ms)", age);

  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (Status decoded = decode_hex(trim(attestation.sig), sig); !decoded) {
    return make_error("invalid attestation signature hex: {}", decoded.error().message);
  }
  // Once this passes, the same key text is known to decode, which is why the status of the second
  // decode is dropped.
  if (Status key_ok = check_attestation_public_key(trust.public_key_hex); !key_ok) return key_ok;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  (void)decode_hex(trust.public_key_hex, key);
  // The signed text carries the normalised host, so the signature must have been made over the
  // lower-case form without scheme or path.
  std::string text = attestation_signed_text(attestation.pool, a, attestation.issued_at,
                                             attestation.client_nonce, attestation.session_id);
  // libsodium's verification is the strict one: non-canonical and small-order
  // encodings are refused.
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size(), key.data()) != 0) {
    return Error{
        "attestation signature verification failed: signature error: Verification equation "
        "was not satisfied"};
  }
  return {};
}

}  // namespace drovik::client
