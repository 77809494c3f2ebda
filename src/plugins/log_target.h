// The log target of this folder's sources.
#pragma once

#include <string_view>

namespace drovik::plugins {

inline constexpr std::string_view kLogTarget = "drovik::plugins";

}  // namespace drovik::plugins
