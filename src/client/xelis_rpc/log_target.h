// The log target of this folder's sources.
#pragma once

#include <string_view>

namespace drovik::client::xelis_rpc {

inline constexpr std::string_view kLogTarget = "drovik::client::xelis_rpc";

}  // namespace drovik::client::xelis_rpc
