// Settings and JSON-RPC 1.0 framing for talking to a CapStash node.
//
// The password never appears in any text built here: it only leaves the
// process in the Authorization header of a request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_rpc/json_rpc.h"
#include "common/peer_text.h"
#include "common/status.h"
#include "http/client.h"

namespace drovik::capstash {

// Replies above this size are refused rather than read.
inline constexpr std::uint64_t kMaxRpcReply = 64ull << 20;

struct CapstashRpcSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string path = "/";
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// CAPSTASH_RPC_USER / CAPSTASH_RPC_PASSWORD; unset or not UTF-8 is absent.
struct CapstashRpcEnv {
  std::optional<std::string> user;
  std::optional<std::string> password;
  static CapstashRpcEnv from_process();
};

// The URL's user name and password are percent-decoded; one holding a "/"
// is refused (cli::check_node_user_info).
Expected<CapstashRpcSettings> parse_capstash_rpc_settings(std::string_view url,
                                                          std::optional<std::string> rpc_user,
                                                          std::optional<std::string> rpc_pass,
                                                          const CapstashRpcEnv& env);
Expected<CapstashRpcSettings> parse_capstash_rpc_settings(std::string_view url,
                                                          std::optional<std::string> rpc_user,
                                                          std::optional<std::string> rpc_pass);

CapstashRpcSettings clone_capstash_rpc_settings(const CapstashRpcSettings& settings);

// The path as texts may show it: a password holding "/" ends up in the path,
// so everything up to its last "@" becomes "/***".
std::string shown_capstash_path(std::string_view path);

// "http://host:port/path".
std::string capstash_rpc_url(const CapstashRpcSettings& settings);

// The compact request body: id, jsonrpc, method, params.
std::string capstash_rpc_body(std::uint64_t id, std::string_view method,
                              const nlohmann::json& params);

using client::json_rpc_result;

Expected<nlohmann::json> require_capstash_result(std::optional<nlohmann::json> result,
                                                 std::string_view method);

// What a node's reply must not show: user, password and the base64 of
// "user:password" that the Authorization header carries.
std::vector<Secret> capstash_login_secrets(const CapstashRpcSettings& settings);

// Turns one HTTP reply into the call's result or its error text. Node text in
// an error is shown as `peer_text` shows it: the node's own bytes (of the
// whole body, or of its "error" member) with the process's secrets blanked.
Expected<nlohmann::json> capstash_rpc_reply(std::string_view method, long status,
                                            std::string_view body);

// One HTTP client and the request numbering of one user of the node.
struct CapstashRpcTransport {
  CapstashRpcSettings settings;
  http::PostClient http_client;
  std::uint64_t request_counter = 0;
};

// Starts the numbering at a random value; adds the login to the process's
// secrets, so that no peer text shows it.
Expected<CapstashRpcTransport> build_http_client(CapstashRpcSettings settings);

// One blocking call (at most 15 s); run it off the runtime's threads.
Expected<nlohmann::json> capstash_rpc_call(CapstashRpcTransport& transport, std::string_view method,
                                           const nlohmann::json& params);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace drovik::capstash
