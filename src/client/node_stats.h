// What the node clients report to the process-wide share statistics, as
// hooks so that a client can be built and tested without them. An empty hook
// does nothing. Hooks are called from the client's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace drovik::client {

inline constexpr std::uint8_t kMiningModeNode = 2;

struct NodeStatsHooks {
  std::function<void(std::uint8_t mode)> set_mining_mode;
  std::function<void(double difficulty)> set_pool_difficulty;
  // One block the node accepted, under the finder's label (may be empty).
  std::function<void(std::string_view label)> record_found_share;

  void mining_mode(std::uint8_t mode) const {
    if (set_mining_mode) set_mining_mode(mode);
  }
  void pool_difficulty(double difficulty) const {
    if (set_pool_difficulty) set_pool_difficulty(difficulty);
  }
  void found_share(std::string_view label) const {
    if (record_found_share) record_found_share(label);
  }
};

}  // namespace drovik::client
