#include "client/json_rpc/json_rpc.h"

namespace drovik::client {

std::optional<nlohmann::json> json_rpc_result(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("result");
  if (it == reply.end()) return std::nullopt;
  return *it;
}

}  // namespace drovik::client
