/*
 * Turns parsed command-line options and a few environment variables into the API's listening
 * settings and its identity texts. The environment is reached through the passed lookup, so a
 * caller can supply its own. Unusable environment values fall back to defaults, while an enabled
 * API with no token on a bind text that is not loopback is an error. That test looks at the text
 * alone.
 */
#include "api/settings.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "cli/address_rules.h"
#include "common/text.h"
#include "common/version.h"
#include "platform/process.h"

namespace drovik::api {
namespace {

std::uint16_t port_from_env(const EnvLookup& env) {
  const auto text = env("DROVIK_API_PORT");
  if (!text || !valid_utf8(*text)) return kDefaultApiPort;
  return parse_decimal_port(*text).value_or(kDefaultApiPort);
}

// Presence alone counts: a marker set to "0" still enables the API.
bool mining_os_marker(const EnvLookup& env) {
  return env("DROVIK_HIVEOS").has_value() || env("DROVIK_MMPOS").has_value();
}

bool is_ipv4_literal(std::string_view text) {
  // inet_pton's strict form: four decimal numbers, no leading zeros.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(text), ec);
  return !ec;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  return platform::get_env(name);
}

std::string not_loopback_text(std::string_view bind) {
  return fmt::format(
      "HTTP API bind address {} is not loopback; pass --api-token before exposing the API "
      "remotely",
      bind);
}

bool is_loopback_bind(std::string_view bind) {
  if (bind.size() == 9 && ascii_lower(bind) == "localhost") return true;
  boost::system::error_code ec;
  if (is_ipv4_literal(bind)) {
    return boost::asio::ip::make_address_v4(std::string(bind), ec).to_bytes()[0] == 127;
  }
  // A text such as "::1%1" is turned away here because the IPv6 parser accepts a zone suffix.
  if (bind.find('%') != std::string_view::npos) return false;  // no zone
  const auto v6 = boost::asio::ip::make_address_v6(std::string(bind), ec);
  return !ec && v6 == boost::asio::ip::address_v6::loopback();
}

Expected<ApiSettings> resolve_api_settings(const cli::CliOptions& options, const EnvLookup& env) {
  ApiSettings settings;
  settings.port = port_from_env(env);
  // Disabling wins over an explicit port, the HTTP option and the mining markers.
  if (options.api_disable) {
    settings.enabled = false;
  } else {
    settings.enabled = options.api_port || options.http_enabled || mining_os_marker(env);
  }
  if (options.api_port) settings.port = *options.api_port;
  if (options.api_token) {
    const std::string_view token = cli::trim_white_space(*options.api_token);
    // A token of white space only stays unset, so the loopback check below treats it as no token.
    if (!token.empty()) settings.token = std::string(token);
  }
  settings.bind = std::string(cli::trim_white_space(options.api_bind));
  // Runs last because it needs the final enabled flag, token and trimmed bind text. A disabled API
  // passes with any bind text.
  if (settings.enabled && !settings.token && !is_loopback_bind(settings.bind)) {
    return Error{not_loopback_text(settings.bind)};
  }
  return settings;
}

ApiInfo build_api_info(const cli::CliOptions& options, const EnvLookup& env) {
  ApiInfo info;
  info.api_id = options.api_id ? *options.api_id : fmt::format("drovik-{}", platform::process_id());
  info.worker_id = options.api_worker_id ? *options.api_worker_id
                   : options.worker      ? *options.worker
                                         : std::string("drovik");
  info.version = std::string(kProgramVersion);
  const auto package = env("DROVIK_PACKAGE_VERSION");
  info.package_version =
      package && !package->empty() && valid_utf8(*package) ? *package : info.version;
  info.algo = options.algo ? *options.algo : std::string("memhash");
  const std::string_view url = options.resolved_url;
  struct Prefix {
    std::string_view prefix;
    std::string_view mode;
  };
  static constexpr Prefix kModes[] = {{"rpc://", "solo-rpc"},
                                      {"grpc://", "solo-grpc"},
                                      {"stratum://", "stratum"},
                                      {"stratum+tcp://", "stratum"}};
  info.mode = "unknown";
  for (const auto& m : kModes) {
    if (url.starts_with(m.prefix)) {
      info.mode = std::string(m.mode);
      break;
    }
  }
  info.url = options.resolved_url;
  return info;
}

}  // namespace drovik::api
