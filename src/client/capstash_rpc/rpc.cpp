/*
 * Turns a node URL and login options into settings, then carries one JSON-RPC call as a blocking
 * HTTP POST and sorts the reply. The parsed settings go into a transport, which also holds the
 * request counter that each exchange advances. An exchange takes the next id, has the body written
 * for it, posts it and passes status and text on to be read as a result, a repeat or an error.
 * Next to that it reports whether the node answered at all, a separate fact: a refusal is an error
 * from a node that did answer. Nothing here locks the transport, so calls on one transport must
 * follow one another.
 */
#include "client/capstash_rpc/rpc.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

#include "cli/address_rules.h"
#include "common/peer_text.h"
#include "common/text.h"
#include "crypto/blake3.h"
#include "http/client.h"

namespace drovik::capstash {
namespace {

constexpr std::string_view kUnauthorized =
    "CapStash RPC unauthorized; pass --rpc-user and --rpc-pass or set "
    "CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD";

// Unset and not valid UTF-8 both count as absent, while a variable set to nothing comes back as an
// empty string. The text is copied because a later change of the environment may invalidate the
// pointer.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Option (even empty), then the URL's value when not empty, then the environment.
std::optional<std::string> choose(std::optional<std::string> option,
                                  const std::optional<std::string>& from_url,
                                  const std::optional<std::string>& from_env) {
  if (option) return option;
  // An empty half of the URL's login counts as not given: with "bob:@host:1" the password falls
  // through to the environment while the user stays "bob". User and password are chosen
  // separately, so they may come from different sources.
  if (from_url && !from_url->empty()) return from_url;
  return from_env;
}

}  // namespace

std::string shown_capstash_path(std::string_view path) {
  const auto at = path.rfind('@');
  if (at == std::string_view::npos) return std::string(path);
  return fmt::format("/***{}", path.substr(at));
}

CapstashRpcEnv CapstashRpcEnv::from_process() {
  return {env_text("CAPSTASH_RPC_USER"), env_text("CAPSTASH_RPC_PASSWORD")};
}

Expected<CapstashRpcSettings> parse_capstash_rpc_settings(std::string_view url,
                                                          std::optional<std::string> rpc_user,
                                                          std::optional<std::string> rpc_pass,
                                                          const CapstashRpcEnv& env) {
  if (auto checked = cli::check_node_user_info(url); !checked) return std::move(checked).error();
  std::string_view address = trim(url);
  if (address.starts_with("rpc://")) address.remove_prefix(6);

  std::string_view authority = address;
  std::string path = "/";
  bool has_path = false;
  if (const auto slash = address.find('/'); slash != std::string_view::npos) {
    std::string_view rest = address.substr(slash + 1);
    // A lone trailing slash is no path: "host:1/" keeps the default "/" and loses its slash below.
    // With "host:1//wallet/a" the authority is "host:1" and the path "/wallet/a", its leading
    // slashes folded into one.
    if (!trim(rest).empty()) {
      has_path = true;
      authority = trim(address.substr(0, slash));
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      path = fmt::format("/{}", rest);
    }
  }
  if (!has_path) {
    while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  }

  std::optional<std::string_view> userinfo;
  std::string_view host_port = authority;
  // The last '@' ends the login, so one inside a password stays there: "u:p@x@host:1" gives
  // "u:p@x" and "host:1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
  }

  // The last colon starts the port, so a bracketed IPv6 host keeps its own: "[::1]:8332" gives
  // "[::1]" and 8332.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return make_error(
        "CapStash RPC URL must include an explicit port, for example "
        "rpc://127.0.0.1:8332{}",
        shown_capstash_path(path));
  }
  const auto port = parse_decimal_port(host_port.substr(colon + 1));
  if (!port) return make_error("Invalid CapStash RPC port in '{}'", hide_url_credentials(url));
  const std::string_view host = trim(host_port.substr(0, colon));
  if (host.empty()) return make_error("CapStash RPC URL host cannot be empty");

  std::optional<std::string> url_user;
  std::optional<std::string> url_password;
  if (userinfo) {
    // Split at the first colon, so a password may hold more of them. Decoding comes after the
    // split, which keeps an encoded "%3A" in the user name from being taken for the separator.
    if (const auto split = userinfo->find(':'); split != std::string_view::npos) {
      url_user = cli::percent_decoded(userinfo->substr(0, split));
      url_password = cli::percent_decoded(userinfo->substr(split + 1));
    }
  }

  CapstashRpcSettings settings;
  settings.host = std::string(host);
  settings.port = *port;
  settings.path = std::move(path);
  settings.user = choose(std::move(rpc_user), url_user, env.user);
  settings.password = choose(std::move(rpc_pass), url_password, env.password);
  return settings;
}

// Parses twice: the first run, without login values, serves only to find an error, and its
// settings are dropped.
Expected<CapstashRpcSettings> parse_capstash_rpc_settings(std::string_view url,
                                                          std::optional<std::string> rpc_user,
                                                          std::optional<std::string> rpc_pass) {
  // The environment is read only once host and port are good.
  auto checked = parse_capstash_rpc_settings(url, std::nullopt, std::nullopt, CapstashRpcEnv{});
  if (!checked) return checked;
  return parse_capstash_rpc_settings(url, std::move(rpc_user), std::move(rpc_pass),
                                     CapstashRpcEnv::from_process());
}

CapstashRpcSettings clone_capstash_rpc_settings(const CapstashRpcSettings& settings) {
  return settings;
}

// The login is not part of this URL; the exchange hands it to the HTTP client separately.
std::string capstash_rpc_url(const CapstashRpcSettings& settings) {
  return fmt::format("http://{}:{}{}", settings.host, settings.port, settings.path);
}

// The id is written as a string, the form `is_json_rpc_reply` compares against. Invalid UTF-8 in
// the method or the parameters is replaced, where the default handler of `dump` would throw. Id 7
// with method "stop" and no parameters, given as an empty array, becomes
// {"id":"7","jsonrpc":"1.0","method":"stop","params":[]}.
std::string capstash_rpc_body(std::uint64_t id, std::string_view method,
                              const nlohmann::json& params) {
  return fmt::format(
      R"({{"id":"{}","jsonrpc":"1.0","method":{},"params":{}}})", id,
      nlohmann::json(method).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Expected<nlohmann::json> require_capstash_result(std::optional<nlohmann::json> result,
                                                 std::string_view method) {
  // Only an absent result is an error. A JSON null is a value and passes, which matters because
  // null is how the node accepts a block.
  if (!result) return make_error("CapStash RPC {} response is missing result", method);
  return std::move(*result);
}

std::vector<Secret> capstash_login_secrets(const CapstashRpcSettings& settings) {
  return basic_login_secrets(settings.user, settings.password);
}

// Checks go from cheap to costly: the status, then the digest of the raw result, then the full
// parse. `body` is moved into the answer last on each path, since the raw views and the error text
// read from it until then.
Expected<RpcAnswer> capstash_rpc_reply(std::string_view method, long status, std::string body,
                                       const std::optional<ResultDigest>& unchanged_if) {
  if (status == 401) return Error{std::string(kUnauthorized)};
  // A node or a proxy may echo the request, Authorization header included:
  // what it wrote is shown through `peer_text`, in its own bytes.
  if (status < 200 || status > 299) {
    return make_error("CapStash RPC {} HTTP {} {}: {}", method, status, http::reason_phrase(status),
                      peer_text(body));
  }
  RpcAnswer answer;
  if (const auto raw = client::raw_json_member(body, "result")) {
    // Kept as an offset, not a view: moving a short string moves its characters too, which would
    // leave a view dangling.
    answer.result_at = static_cast<std::size_t>(raw->data() - body.data());
    answer.result_size = raw->size();
    // The digest covers the result's bytes as they were sent, so even a change of spacing alone
    // counts as a new result.
    answer.result_digest.emplace();
    crypto::blake3_hash(raw->data(), raw->size(), answer.result_digest->data());
    // A node repeats its template once a second: a repeat is not read again.
    const auto error = client::raw_json_member(body, "error");
    // A reply that carries an error must not pass for a repeat, so its error has to be absent or
    // literally null. On a repeat `result` is left unset; the caller has to look at `unchanged`
    // first.
    if (unchanged_if && answer.result_digest == unchanged_if && (!error || *error == "null")) {
      answer.unchanged = true;
      answer.body = std::move(body);
      return answer;
    }
  }
  auto reply = json::parse_bounded_json(body, kRpcReplyBudget, json::InvalidUtf8::Replace);
  if (!reply) {
    return make_error("Invalid CapStash RPC JSON response for {}: {}", method,
                      reply.error().message);
  }
  if (reply->is_object()) {
    const auto error = reply->find("error");
    if (error != reply->end() && !error->is_null()) {
      // Taken from the raw body, as the parsed value has already had its invalid bytes replaced.
      // If the raw member cannot be found, the whole body is shown.
      return make_error("CapStash RPC {} error: {}", method,
                        peer_text(client::raw_json_member(body, "error").value_or(body)));
    }
  }
  auto result = require_capstash_result(json_rpc_result(std::move(*reply)), method);
  if (!result) return std::move(result).error();
  answer.result = std::move(*result);
  answer.body = std::move(body);
  return answer;
}

Expected<CapstashRpcTransport> build_http_client(CapstashRpcSettings settings,
                                                 http::Connections connections) {
  auto client = http::PostClient::create(std::chrono::seconds(15), connections);
  if (!client) return client.error();
  // Registered before the first request, so no reply can show them.
  const std::vector<Secret> secrets = capstash_login_secrets(settings);
  add_process_secrets(secrets);
  std::random_device random;
  // Two 32-bit draws form one 64-bit start: 1 and 2 give 0x100000002. Transports thus begin at
  // unrelated ids, and the first request uses the start plus one.
  const std::uint64_t start = (std::uint64_t{random()} << 32) | random();
  return CapstashRpcTransport{std::move(settings), std::move(*client), start};
}

// The second half of the outcome tells whether the request counts as answered. It is false when
// the body could not be written, when the post failed, or on a 5xx reply that is not the node's
// own JSON-RPC; a 401 or 404 counts as answered.
RpcOutcome capstash_rpc_exchange(CapstashRpcTransport& transport, std::string_view method,
                                 const RequestBody& body,
                                 const std::optional<ResultDigest>& unchanged_if) {
  const std::uint64_t id = ++transport.request_counter;
  const auto& s = transport.settings;
  // A block or a template takes tens of megabytes: when they cannot be had,
  // this call fails and its caller goes on. A request never written never
  // reached the node; `post` throws only for an answer it had no room for.
  const auto no_memory = [&](bool answered) {
    return RpcOutcome{make_error("CapStash RPC {} request could not get memory", method), answered};
  };
  std::string request;
  // Kept apart from the post's own handler, because running out of memory here means nothing was
  // sent, while there it means a reply had come.
  try {
    request = body(id);
  } catch (const std::bad_alloc&) {
    return no_memory(false);
  }
  try {
    // A temporary: the request is freed as `post` returns, before its answer
    // is parsed.
    auto reply = transport.http_client.post(capstash_rpc_url(s), "application/json",
                                            std::string(std::move(request)), s.user, s.password,
                                            kMaxRpcReply);
    switch (reply.kind) {
      case http::PostResult::Kind::Failed:
        return {Error{std::move(reply.error)}, false};
      case http::PostResult::Kind::TooLarge:
        // The shift turns bytes into MiB, as 67108864 >> 20 is 64. An oversized reply is still a
        // reply, hence the true below.
        return {make_error("CapStash RPC {} response is larger than {} MiB", method,
                           kMaxRpcReply >> 20),
                true};
      case http::PostResult::Kind::Done:
        break;
    }
    // A server error in words other than JSON-RPC comes from before the
    // node, a proxy whose node is down: the node did not answer.
    const bool answered =
        reply.status < 500 || reply.status > 599 || is_json_rpc_reply(reply.body, id);
    // The check above must be finished before this line, which moves the reply's body away. A 500
    // with a proper JSON-RPC error yields an error here and yet counts as answered; a 503 with an
    // HTML page does not.
    return {capstash_rpc_reply(method, reply.status, std::move(reply.body), unchanged_if),
            answered};
  } catch (const std::bad_alloc&) {
    return no_memory(true);
  }
}

// Tells the node's own reply from a proxy's page by its shape and by the echoed id. For id 42 the
// reply must hold the string "42"; the number 42 is refused.
bool is_json_rpc_reply(std::string_view body, std::uint64_t id) {
  const auto reply = json::parse_bounded_json(body, kRpcReplyBudget, json::InvalidUtf8::Replace);
  if (!reply || !reply->is_object()) return false;
  // Our requests carry their id as a string, which a node echoes as it came.
  const auto echoed = reply->find("id");
  if (echoed == reply->end() || !echoed->is_string() ||
      echoed->get_ref<const std::string&>() != std::to_string(id))
    return false;
  const auto error = reply->find("error");
  // Without an error the member "result" must exist, though it may be null.
  if (error == reply->end() || error->is_null()) return reply->contains("result");
  // `find` on a JSON value that is no object returns its end, so an error given as plain text gets
  // past these two lookups and is refused below.
  const auto code = error->find("code");
  const auto message = error->find("message");
  return error->is_object() && code != error->end() && code->is_number_integer() &&
         message != error->end() && message->is_string();
}

Expected<RpcAnswer> capstash_rpc_call(CapstashRpcTransport& transport, std::string_view method,
                                      const nlohmann::json& params,
                                      const std::optional<ResultDigest>& unchanged_if) {
  // The lambda holds references to the arguments, which is enough because the exchange calls it
  // before returning. Callers of this form get the answer alone and cannot tell a silent node from
  // one that refused.
  const RequestBody body = [&](std::uint64_t id) { return capstash_rpc_body(id, method, params); };
  return capstash_rpc_exchange(transport, method, body, unchanged_if).answer;
}

}  // namespace drovik::capstash
