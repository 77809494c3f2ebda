// The log target of this folder's sources.
#pragma once

#include <string_view>

namespace drovik::miner {

inline constexpr std::string_view kLogTarget = "drovik::miner";

}  // namespace drovik::miner
