// Rules that give the mining address, worker, algorithm, server URL and GPU
// index list their meaning.
//
// All functions are pure and thread-safe; errors display as exactly their
// message. "Trimmed" means without leading and trailing Unicode White_Space;
// prefix and scheme comparisons are exact and case-sensitive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/text.h"

namespace drovik::cli {

inline constexpr std::uint16_t kDefaultStratumPort = 50010;
inline constexpr std::string_view kDefaultRpcPath = "/json_rpc";

// The common `trim` under the name the rules have always used.
inline std::string_view trim_white_space(std::string_view text) {
  return trim(text);
}

// Whether a host text (trimmed here) carries a ":port": "[v6]:port" for
// bracketed hosts, otherwise only digits after the last ":".
bool has_explicit_port(std::string_view host);

struct AddressWorker {
  std::string address;
  std::optional<std::string> worker;
  friend bool operator==(const AddressWorker&, const AddressWorker&) = default;
};

// Splits "address.worker" at the last "." when the part before it is a
// well-formed address and the part after it is not blank; otherwise the whole
// trimmed text is the address. Never fails.
AddressWorker split_address_worker(std::string_view user);

// Accepts "prefix:address" (a ":" that is not the last character) or an
// address starting with "cap1", "caps1" or "prl1". Not trimmed.
Status check_address_format(std::string_view address);

// The algorithm whose prefix starts the address part of `text`, if any.
std::optional<std::string_view> algorithm_from_address(std::string_view text);

// The address prefixes of an algorithm, in order; unknown names get
// memhash's.
std::span<const std::string_view> address_prefixes(std::string_view algorithm);

enum class UrlScheme { Stratum, Grpc, Rpc };

struct MiningUrlParts {
  UrlScheme scheme = UrlScheme::Stratum;
  std::string endpoint;
  std::optional<std::string> worker_tail;  // stratum and grpc only
  std::string rpc_path;                    // rpc only
  // rpc only: the text before the authority's last "@" (or the URL's, see
  // `user_info_past_authority`), taken off the endpoint as written (nothing
  // decoded). A secret: it is never shown.
  std::optional<std::string> user_info;
  friend bool operator==(const MiningUrlParts&, const MiningUrlParts&) = default;
};

// Splits a --url text into scheme, endpoint and tail. Text without a scheme is
// a stratum URL. A trailing "/" is dropped: it names neither worker nor path.
// Stratum and gRPC URLs with user information ("me:pw@pool") are refused with a
// message pointing to --user and --pass; an rpc:// URL may carry it, and it is
// then kept apart from the endpoint.
Expected<MiningUrlParts> parse_mining_url(std::string_view url);

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultStratumPort;
  bool port_written = false;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The user information of `url` when a character that ends a URL's authority
// ("/", "?" or "#") stands in it, as in "rpc://user:pa/ss@node:8332": the text
// behind the scheme up to the last "@", when what follows that "@" (up to a
// "/", "?" or "#") is a host with an explicit port. Empty otherwise, so an "@"
// in a path or worker name ("pool:1/me@mail.example") is none.
std::optional<std::string_view> user_info_past_authority(std::string_view url);

// `url` without its user information: the one way any text (message, banner,
// log line, API document) shows a URL, so that a password written in it is
// never shown. Only the authority is looked at (from behind the scheme's
// "://", or the start, to the first "/", "?" or "#"); up to and including its
// last "@" is left out. An "@" in a path or worker name stays, unless the
// user information reaches past the authority (`user_info_past_authority`).
std::string url_without_user_info(std::string_view url);

// `text` with each "%XX" (two hex digits) decoded: how a URL carries what it
// cannot hold as it is ("%2F" for "/"). A "%" without two hex digits stays.
std::string percent_decoded(std::string_view text);

// A node URL (`url` as written) whose user name or password holds a "/",
// which ends a URL's authority, is refused: the error names the part that
// holds it and how to give it instead, and shows neither.
Status check_node_user_info(std::string_view url);

// Host and port of an endpoint ("host", "host:port", "[v6]" or "[v6]:port");
// the port defaults to the stratum port. A ":" not followed by a valid port
// fails with "Invalid port in '{}'", a host holding "/" (or a "[" never
// closed, or nothing between the brackets) with "Invalid host in '{}'". `url`
// is only quoted in those messages (without user information).
Expected<HostPort> endpoint_host_port(std::string_view endpoint, std::string_view url);

// "grpc://node[:default_port]" for a node address with or without "grpc://".
Expected<std::string> grpc_node_url(std::string_view node_address, std::uint16_t default_port);

// The --worker value when present, otherwise the worker embedded in --user.
std::optional<std::string> merge_worker(const std::optional<std::string>& worker_option,
                                        const std::optional<std::string>& address_worker);

// A --devices text as GPU indices: comma separated, pieces trimmed, blank
// pieces skipped, duplicates dropped after their first occurrence, order kept.
Expected<std::vector<std::uint64_t>> parse_devices_list(std::string_view text);

}  // namespace drovik::cli
