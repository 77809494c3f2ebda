// Whether and where the monitoring API listens, and the identity texts every
// API document reports. Both are worked out once at start-up from the options
// record and the environment; neither changes afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/state.h"
#include "cli/options.h"
#include "common/status.h"

namespace drovik::api {

inline constexpr std::uint16_t kDefaultApiPort = 42330;

struct ApiSettings {
  std::string bind;                  // trimmed --api-bind
  std::optional<std::string> token;  // trimmed --api-token; never empty when present
  std::uint16_t port = kDefaultApiPort;
  bool enabled = false;
  friend bool operator==(const ApiSettings&, const ApiSettings&) = default;
};

// Reads one environment variable as raw bytes: nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Whether the API runs, its bind address, port and token. Fails only for an
// enabled API on a non-loopback bind text without a token, with "HTTP API bind
// address {} is not loopback; pass --api-token before exposing the API
// remotely". Reads DROVIK_API_PORT, DROVIK_HIVEOS and DROVIK_MMPOS.
Expected<ApiSettings> resolve_api_settings(const cli::CliOptions& options,
                                           const EnvLookup& env = process_env);

// "localhost" (any ASCII case), an IPv4 literal in 127.0.0.0/8 or the IPv6
// literal ::1; nothing is resolved.
bool is_loopback_bind(std::string_view bind);

// The identity texts of the run. Reads DROVIK_PACKAGE_VERSION and the process id.
ApiInfo build_api_info(const cli::CliOptions& options, const EnvLookup& env = process_env);

// The error text for a non-loopback bind address without a token.
std::string not_loopback_text(std::string_view bind);

}  // namespace drovik::api
