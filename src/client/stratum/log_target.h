// The log target of this folder's sources.
#pragma once

#include <string_view>

namespace drovik::stratum {

inline constexpr std::string_view kLogTarget = "drovik::client::stratum";

}  // namespace drovik::stratum
