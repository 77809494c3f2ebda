// The optional bearer token that guards every document of the monitoring API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/router.h"

namespace drovik::api {

inline constexpr char kBearerRefusal[] = "missing or invalid API bearer token";

// Passes (nullopt) when no token is configured or when the first of
// `authorization` (the request's Authorization values in arrival order) is
// exactly "Bearer " + token; otherwise the complete 401 reply. The comparison
// takes the same time for any value of the same set of printable bytes: it
// compares SHA-256 digests, so neither a wrong byte's place nor the token's
// length shows. Nothing is logged. Thread-safe.
std::optional<ApiReply> check_bearer_token(const std::optional<std::string>& token,
                                           const std::vector<std::string>& authorization);

}  // namespace drovik::api
