// The check that a pool is a fee-exempt home pool: its signed attestation must
// name the connected host, a fee-exempt host, our nonce, a fresh time, and
// carry a valid Ed25519 signature by the home pools' key. Also the host text
// helpers the dev fee code shares. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/stratum/attestation.h"
#include "common/status.h"

namespace drovik::client {

// Who the home pools are: their domain (empty matches no host) and their
// signing key as 64 hex digits (empty fails every attestation).
struct AttestationTrust {
  std::string home_pool_domain;
  std::string public_key_hex;
};

// The trust values this build was configured with.
const AttestationTrust& builtin_attestation_trust();

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Trimmed, without scheme and path, without trailing dots, ASCII lower case.
std::string normalize_host(std::string_view text);
// `normalize_host` without a port ("[v6]" unwrapped).
std::string host_without_port(std::string_view text);

struct HostPort {
  std::string host;
  std::optional<std::string> port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// Splits an already normalised text; no normalisation of its own.
HostPort split_host_port(std::string_view text);

// `host` (from `host_without_port`) is the home domain or a sub-domain of it.
bool in_home_pool_domain(std::string_view host, std::string_view home_pool_domain);

bool is_fee_exempt_host(std::string_view host, std::span<const std::string> fee_exempt_domains,
                        std::string_view home_pool_domain);

// "drovik-attest-v1|pool|host|issued_at|client_nonce|session_id".
std::string attestation_signed_text(std::string_view pool, std::string_view host,
                                    std::uint64_t issued_at, std::string_view client_nonce,
                                    std::string_view session_id);

// Success, or an error naming the first check that failed.
Status verify_pool_attestation(const stratum::VeskaAttestation& attestation,
                               std::string_view connected_host,
                               std::string_view expected_client_nonce,
                               std::span<const std::string> fee_exempt_domains,
                               const AttestationTrust& trust = builtin_attestation_trust(),
                               const WallClock& wall_clock = std::chrono::system_clock::now);

// Whether a configured key is usable: empty, or 64 hex digits of a valid
// Ed25519 point. An error names the fault.
Status check_attestation_public_key(std::string_view public_key_hex);

}  // namespace drovik::client
