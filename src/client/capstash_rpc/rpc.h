// Settings and JSON-RPC 1.0 framing for talking to a CapStash node.
//
// The password never appears in any text built here: it only leaves the
// process in the Authorization header of a request.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/json_rpc/json_rpc.h"
#include "common/peer_text.h"
#include "common/status.h"
#include "http/client.h"
#include "json/bounded_json.h"

namespace drovik::capstash {

// What a node's answer may hold. A block of 4,000,000 weight units holds at
// most some 16,700 transactions (240 units each at the least) and some 4 MB,
// so its template some 13 MB of JSON: the bounds leave about twice that and
// three times as many transactions, and refuse an answer that would cost more.
// Replies above this size are refused rather than read.
inline constexpr std::uint64_t kMaxRpcReply = 32ull << 20;
// The most items of one array (a template's transactions) or members of one object.
inline constexpr std::size_t kMaxTemplateTransactions = 50'000;
inline constexpr json::JsonBudget kRpcReplyBudget{
    .max_depth = json::kMaxJsonDepth,
    .max_values = 1'000'000,
    .max_items = kMaxTemplateTransactions,
    .max_string_bytes = 16 << 20,  // a whole block as hex, twice over
};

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

// BLAKE3 of a result's bytes as the node wrote them.
using ResultDigest = std::array<std::uint8_t, 32>;

// One answer of the node.
struct RpcAnswer {
  nlohmann::json result;  // null too when `unchanged`
  // The result's bytes hash to the digest the call was given: it was not
  // read, since the node repeated what it sent before.
  bool unchanged = false;
  std::optional<ResultDigest> result_digest;  // none when no "result" member stands in the body
  std::string body;                           // the whole answer
  std::size_t result_at = 0;                  // where the result's bytes stand in `body`
  std::size_t result_size = 0;

  // The result as the node wrote it: a string keeps its quotes and escapes.
  std::string_view raw_result() const {
    return std::string_view(body).substr(result_at, result_size);
  }
};

// What a node's reply must not show: user, password and the base64 of
// "user:password" that the Authorization header carries.
std::vector<Secret> capstash_login_secrets(const CapstashRpcSettings& settings);

// Turns one HTTP reply into the call's answer or its error text. The body is
// read within `kRpcReplyBudget` (invalid UTF-8 read as U+FFFD); not at all
// when its result's bytes hash to `unchanged_if` and its error is null or
// absent. Node text in an error is shown as `peer_text` shows it: the node's
// own bytes (of the whole body, or of its "error" member) with the process's
// secrets blanked.
Expected<RpcAnswer> capstash_rpc_reply(std::string_view method, long status, std::string body,
                                       const std::optional<ResultDigest>& unchanged_if = {});

// One HTTP client and the request numbering of one user of the node.
struct CapstashRpcTransport {
  CapstashRpcSettings settings;
  http::PostClient http_client;
  std::uint64_t request_counter = 0;
};

// Starts the numbering at a random value; adds the login to the process's
// secrets, so that no peer text shows it. A transport whose requests change
// the node's state (blocks) takes `http::Connections::FreshEach`, so that
// none goes out twice.
Expected<CapstashRpcTransport> build_http_client(
    CapstashRpcSettings settings, http::Connections connections = http::Connections::Reuse);

// Writes a whole request body for the request id it is given.
using RequestBody = std::function<std::string(std::uint64_t id)>;

// A call's answer or error, and whether the node answered at all: a request
// that got none (no connection, a reset, the time limit, a server error
// whose body is no JSON-RPC reply to it, as the page of a proxy whose node
// is down) may be sent again, one the node answered, even with an error, may
// not.
struct RpcOutcome {
  Expected<RpcAnswer> answer;
  bool answered = false;
};

// One blocking call (at most 15 s); run it off the runtime's threads. `body`
// writes the request once, on the calling thread. A call that cannot get the
// memory for its request or its answer fails with "CapStash RPC {method}
// request could not get memory": unanswered when the request was never
// written, answered when the node's answer found no room.
RpcOutcome capstash_rpc_exchange(CapstashRpcTransport& transport, std::string_view method,
                                 const RequestBody& body,
                                 const std::optional<ResultDigest>& unchanged_if = {});

// Whether `body` is the node's JSON-RPC reply to request `id`: an object
// whose "id" is the request's, with an "error" that is an object with a code
// and a message (a refused call) or, null or absent, beside a "result". A
// proxy's own JSON error page is none.
bool is_json_rpc_reply(std::string_view body, std::uint64_t id);

// The same with the body of `params` (`capstash_rpc_body`), the answer alone.
Expected<RpcAnswer> capstash_rpc_call(CapstashRpcTransport& transport, std::string_view method,
                                      const nlohmann::json& params,
                                      const std::optional<ResultDigest>& unchanged_if = {});

}  // namespace drovik::capstash
