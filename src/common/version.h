// The program's name and version, for every part that shows or compares them.
#pragma once

#include <string_view>

namespace drovik {

inline constexpr std::string_view kProgramName = "drovik";
inline constexpr std::string_view kProgramVersion = "1.0.91";

}  // namespace drovik
