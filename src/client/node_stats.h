// What the node clients report to the process-wide share statistics, as
// hooks so that a client can be built and tested without them. An empty hook
// does nothing. Hooks are called from the client's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "log/repeated_line.h"
#include "pow/algorithm.h"
#include "pow/mining_block.h"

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

// A block the node holds, whichever way that came to be known: counted under
// its finder (a user's block), named `block_hash` unless it has a name, and
// its "Block found" line written through `line`.
void count_found_block(pow::MiningBlock& block, const std::string& block_hash,
                       pow::Algorithm algorithm, const NodeStatsHooks& stats,
                       log::RepeatedLine& line, log::RepeatedLine::Clock::time_point now);

}  // namespace drovik::client
