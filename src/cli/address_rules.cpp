#include "cli/address_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "cli/value_checks.h"
#include "common/text.h"
#include "pow/algorithm.h"

namespace drovik::cli {
namespace {

constexpr std::string_view kAddressFormatMessage =
    "Mining address must be in the format 'prefix:address' (e.g. ridaz:..., hoosat:..., "
    "cryptix:..., xel:..., or cap:...) or a CapStash cap1... address";

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace

bool has_explicit_port(std::string_view host) {
  host = trim_white_space(host);
  if (host.starts_with('[')) return host.find("]:") != std::string_view::npos;
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return false;
  return std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

AddressWorker split_address_worker(std::string_view user) {
  const std::string_view text = trim_white_space(user);
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return {std::string(text), std::nullopt};
  const std::string_view before = text.substr(0, dot);
  const std::string_view after = text.substr(dot + 1);
  if (!check_address_format(before) || is_blank(after)) return {std::string(text), std::nullopt};
  return {std::string(trim_white_space(before)), std::string(trim_white_space(after))};
}

Status check_address_format(std::string_view address) {
  if (address.starts_with("cap1") || address.starts_with("caps1") || address.starts_with("prl1")) {
    return ok_status();
  }
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon + 1 != address.size()) return ok_status();
  return Error{std::string(kAddressFormatMessage)};
}

std::optional<std::string_view> algorithm_from_address(std::string_view text) {
  const std::string address = split_address_worker(trim_white_space(text)).address;
  for (const auto& row : pow::algorithm_table()) {
    for (const std::string_view prefix : row.prefixes()) {
      if (address.starts_with(prefix)) return row.name;
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> address_prefixes(std::string_view algorithm) {
  const auto table = pow::algorithm_table();
  for (const auto& row : table) {
    if (row.name == algorithm) return row.prefixes();
  }
  return table[0].prefixes();  // memhash's
}

namespace {

// Start and end of the authority ("user:pass@host:port") of a URL text: from
// behind the scheme's "://" (the start without one) to the first "/", "?" or
// "#" after it.
std::pair<std::size_t, std::size_t> authority_span(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos &&
                          url.substr(0, scheme_end).find_first_of("/?#@") == std::string_view::npos;
  const std::size_t start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  return {start, end};
}

}  // namespace

Expected<MiningUrlParts> parse_mining_url(std::string_view url) {
  const std::string_view text = trim_white_space(url);
  if (text.empty()) return Error{"Pool URL cannot be empty"};

  static constexpr std::array<std::pair<std::string_view, UrlScheme>, 4> kSchemes = {{
      {"stratum+tcp://", UrlScheme::Stratum},
      {"stratum://", UrlScheme::Stratum},
      {"grpc://", UrlScheme::Grpc},
      {"rpc://", UrlScheme::Rpc},
  }};
  MiningUrlParts parts;
  std::string_view rest = text;
  bool matched = false;
  for (const auto& [prefix, scheme] : kSchemes) {
    if (text.starts_with(prefix)) {
      parts.scheme = scheme;
      rest = text.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched && text.find("://") != std::string_view::npos) {
    return make_error("Unsupported pool URL scheme in '{}'", url_without_user_info(text));
  }

  if (parts.scheme != UrlScheme::Rpc) {
    // Pools and gRPC nodes take no user information in the URL; a password
    // kept there would end up in the host and in every line that shows it.
    const auto [start, end] = authority_span(text);
    if (text.substr(start, end - start).find('@') != std::string_view::npos ||
        user_info_past_authority(text)) {
      return make_error(
          "Pool URL '{}' must not carry a user name or password; use --user and --pass instead",
          url_without_user_info(text));
    }
    // Nor a query or fragment right after the host: what follows "?" or "#"
    // may be anything, a password too, so it is not shown.
    if (end < text.size() && text[end] != '/') {
      return make_error("Pool URL '{}' must not carry a query or fragment (\"?\" or \"#\")",
                        text.substr(0, end));
    }
  }

  if (parts.scheme == UrlScheme::Rpc) {
    // A "/" in the node's credentials would end the endpoint early; the
    // settings refuse them.
    if (const auto user_info = user_info_past_authority(text)) {
      parts.user_info = std::string(trim_white_space(*user_info));
      rest.remove_prefix(user_info->size() + 1);
    }
    const std::size_t slash = rest.find('/');
    std::string_view endpoint = trim_white_space(rest.substr(0, slash));
    if (slash != std::string_view::npos && !is_blank(rest.substr(slash + 1))) {
      std::string_view path = rest.substr(slash + 1);
      path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
      parts.rpc_path = fmt::format("/{}", path);
    } else {
      // A bare trailing "/" ("rpc://node:8080/") is no part of the host and
      // names no path.
      parts.rpc_path = std::string(kDefaultRpcPath);
    }
    // The node's credentials: up to the last "@", so a password holding "@"
    // or ":" stays whole.
    if (const std::size_t at = endpoint.rfind('@'); at != std::string_view::npos) {
      parts.user_info = std::string(endpoint.substr(0, at));
      endpoint.remove_prefix(at + 1);
    }
    parts.endpoint = std::string(endpoint);
    return parts;
  }

  // Trailing "/" characters ("pool:3333/") name no worker and are no part of
  // the host.
  while (true) {
    rest = trim_white_space(rest);
    if (!rest.ends_with('/')) break;
    rest.remove_suffix(1);
  }
  const std::size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos) {
    parts.endpoint = std::string(trim_white_space(rest.substr(0, slash)));
    parts.worker_tail = std::string(trim_white_space(rest.substr(slash + 1)));
  } else {
    parts.endpoint = std::string(rest);
  }
  return parts;
}

std::optional<std::string_view> user_info_past_authority(std::string_view url) {
  const std::string_view rest = url.substr(authority_span(url).first);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user_info = rest.substr(0, at);
  if (user_info.find_first_of("/?#") == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(at + 1);
  if (!has_explicit_port(host.substr(0, host.find_first_of("/?#")))) return std::nullopt;
  return user_info;
}

std::string url_without_user_info(std::string_view url) {
  if (const auto user_info = user_info_past_authority(url)) {
    const auto start = static_cast<std::size_t>(user_info->data() - url.data());
    return fmt::format("{}{}", url.substr(0, start), url.substr(start + user_info->size() + 1));
  }
  const auto [start, end] = authority_span(url);
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, start), url.substr(start + at + 1));
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_nibble(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_nibble(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

Status check_node_user_info(std::string_view url) {
  const std::string_view text = trim_white_space(url);
  const auto user_info = user_info_past_authority(text);
  if (!user_info) return ok_status();
  const std::size_t slash = user_info->find('/');
  if (slash == std::string_view::npos) return ok_status();
  const bool user_name = slash < user_info->find(':');
  return make_error(
      "The {} in '{}' holds a character the URL cannot carry (\"/\"); write it percent-encoded "
      "(%2F for \"/\") or give it with {}",
      user_name ? "user name" : "password", url_without_user_info(text),
      user_name ? "--rpc-user" : "--rpc-pass");
}

Expected<HostPort> endpoint_host_port(std::string_view endpoint, std::string_view url) {
  if (endpoint.empty()) return Error{"Pool URL endpoint cannot be empty"};
  // A node password holding "/" ends the authority early ("rpc://u:p/w@h:1"),
  // so an rpc:// URL is shown without all it holds up to its last "@".
  const auto shown = [&] {
    const std::string_view text = trim_white_space(url);
    return text.starts_with("rpc://") ? hide_url_credentials(text) : url_without_user_info(text);
  };
  // Everything after the host must be ":port": a host still holding a "/" or
  // a stray ":" would be shown one way and connected another.
  std::string_view host = endpoint;
  std::optional<std::string_view> port_text;
  if (endpoint.starts_with('[')) {
    const std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos || is_blank(endpoint.substr(1, close - 1))) {
      return make_error("Invalid host in '{}'", shown());
    }
    host = endpoint.substr(0, close + 1);
    const std::string_view after = endpoint.substr(close + 1);
    if (!after.empty() && after.front() != ':') return make_error("Invalid port in '{}'", shown());
    if (!after.empty()) port_text = after.substr(1);
  } else if (const std::size_t colon = endpoint.find(':'); colon != std::string_view::npos) {
    host = endpoint.substr(0, colon);
    port_text = endpoint.substr(colon + 1);
  }
  std::optional<std::uint64_t> port;
  if (port_text) {
    auto parsed = parse_unsigned(*port_text, std::numeric_limits<std::uint16_t>::max());
    if (!parsed) return make_error("Invalid port in '{}'", shown());
    port = *parsed;
  }
  host = trim_white_space(host);
  if (host.find('/') != std::string_view::npos) return make_error("Invalid host in '{}'", shown());
  if (host.empty()) return Error{"Pool URL host cannot be empty"};
  if (!port) return HostPort{std::string(host), kDefaultStratumPort, false};
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port), true};
}

Expected<std::string> grpc_node_url(std::string_view node_address, std::uint16_t default_port) {
  std::string_view text = trim_white_space(node_address);
  if (text.starts_with("grpc://")) text = trim_white_space(text.substr(7));
  if (text.empty()) return Error{"Blockchain node address cannot be empty"};
  if (has_explicit_port(text)) return fmt::format("grpc://{}", text);
  return fmt::format("grpc://{}:{}", text, default_port);
}

std::optional<std::string> merge_worker(const std::optional<std::string>& worker_option,
                                        const std::optional<std::string>& address_worker) {
  return worker_option ? worker_option : address_worker;
}

Expected<std::vector<std::uint64_t>> parse_devices_list(std::string_view text) {
  std::vector<std::uint64_t> indices;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const auto index = parse_unsigned(piece, std::numeric_limits<std::uint64_t>::max());
    if (!index) {
      return make_error(
          "Invalid GPU index '{}' in --devices; expected a comma separated list like 0,2,3", piece);
    }
    if (std::find(indices.begin(), indices.end(), *index) == indices.end()) {
      indices.push_back(*index);
    }
  }
  if (indices.empty())
    return Error{"--devices requires at least one GPU index (example: --devices 0,1)"};
  return indices;
}

}  // namespace drovik::cli
