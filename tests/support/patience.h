// The one limit of the tests' waits on a condition.
#pragma once

#include <chrono>

namespace drovik::testing {

// Never reached by a working session, even under sanitizers on a busy
// two-core machine; only turns a hang into a failure.
inline constexpr auto kPatience = std::chrono::seconds(120);

}  // namespace drovik::testing
