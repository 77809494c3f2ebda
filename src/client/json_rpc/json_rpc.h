// Reading JSON-RPC replies, shared by every node client that speaks JSON-RPC.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace drovik::client {

// The reply's `result` member, moved out of it (a peer's document is never
// copied); none when the reply is not an object or has no such member. A
// null result stays null.
std::optional<nlohmann::json> json_rpc_result(nlohmann::json&& reply);

// The value of the top-level member `name` of a JSON object exactly as the
// peer wrote it in `text` (the last one when the name is repeated, as the
// parsed reply keeps it), so that an error is shown in the peer's own bytes
// rather than re-encoded. None when `text` is no object holding that member.
std::optional<std::string_view> raw_json_member(std::string_view text, std::string_view name);

}  // namespace drovik::client
