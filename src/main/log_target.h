// The log target of this folder's sources.
#pragma once

#include <string_view>

namespace drovik::startup {

inline constexpr std::string_view kLogTarget = "drovik";

}  // namespace drovik::startup
