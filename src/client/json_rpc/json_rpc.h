// Reading JSON-RPC replies, shared by every node client that speaks JSON-RPC.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace drovik::client {

// A deep copy of the reply's `result` member; none when the reply is not an
// object or has no such member. A null result stays null.
std::optional<nlohmann::json> json_rpc_result(const nlohmann::json& reply);

}  // namespace drovik::client
