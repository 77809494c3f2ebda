// A read-only view of the process-wide share statistics, as the watchdog and
// the status table read them.
//
// The statistics are created by the first client that records a share or a
// difficulty; until then `current_share_stats` gives nothing, and readers
// must not create them. Implementations are thread-safe: every call reads
// through the statistics' own synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace drovik::miner {

class ShareStatsView {
 public:
  virtual ~ShareStatsView() = default;

  virtual std::uint64_t accepted() const = 0;
  virtual std::uint64_t stale() const = 0;
  virtual std::uint64_t low_diff() const = 0;
  virtual std::uint64_t duplicate() const = 0;
  virtual std::uint64_t submitted_dev() const = 0;
  virtual std::uint64_t pending() const = 0;  // shares awaiting the pool's answer
  // Per-worker counts under the worker's full label; 0 when absent.
  virtual std::uint64_t found_by(std::string_view label) const = 0;
  virtual std::uint64_t rejected_by(std::string_view label) const = 0;
  virtual double pool_difficulty() const = 0;     // 0 when none was set
  virtual double effective_hashrate() const = 0;  // H/s over the pool's window
  virtual std::uint8_t mining_mode() const = 0;   // 0 unset, 1 pool, 2 node (solo)
};

inline constexpr std::uint8_t kMiningModeSolo = 2;

using ShareStatsSource = std::function<std::shared_ptr<const ShareStatsView>()>;

// A view of the process-wide statistics when a client has created them, else
// nullptr; never creates them.
std::shared_ptr<const ShareStatsView> current_share_stats();

}  // namespace drovik::miner
