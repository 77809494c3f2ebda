#include "api/state.h"

#include <chrono>

namespace drovik::api {

std::shared_ptr<ApiState> new_api_state(ApiInfo info) {
  auto state = std::make_shared<ApiState>();
  state->info = std::move(info);
  state->started = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  state->report_.updated_at = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  return state;
}

}  // namespace drovik::api
