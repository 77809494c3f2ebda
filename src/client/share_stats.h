// The process-wide record of what happened to the shares the miner found:
// pool verdicts, per-worker counts, the current pool difficulty, the shares
// still awaiting an answer and the samples of the effective hashrate.
//
// Created on first use by `global_share_stats` and kept for the whole run;
// every session, worker and the watchdog share the one instance. All members
// are thread-safe: counters are atomics, the maps and the window have their
// own short lock sections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/pending_shares.h"
#include "pow/algorithm.h"

namespace drovik::client {

// How the process mines, for the watchdog's table.
enum class MiningMode : std::uint8_t { None = 0, Stratum = 1, Node = 2 };

// Accepted hoohash shares, for the optional diagnostics line.
struct HoohashShareDiag {
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double pool_diff = 0;
    double share_diff = 0;
  };
  std::mutex mutex;
  std::deque<Sample> samples;  // the last 600 seconds, oldest first
  std::uint64_t accepted = 0;
  double pool_diff_sum = 0;
  double share_diff_sum = 0;
};

class GlobalShareStats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{600};
  // Up to this many entries every sample stands alone and the figure is
  // exact; beyond it (a share flood) samples within a second of each other
  // share one entry, which then counts until its newest sample is too old.
  static constexpr std::size_t kExactSamples = 4096;
  // Entries at which recording also drops expired ones, for a window
  // nobody reads.
  static constexpr std::size_t kMaxWindowEntries = 8192;

  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> stale{0};
  std::atomic<std::uint64_t> low_diff{0};
  std::atomic<std::uint64_t> duplicate{0};
  std::atomic<std::uint64_t> submitted_dev{0};
  std::atomic<MiningMode> mining_mode{MiningMode::None};
  HoohashShareDiag hoohash_diag;

  // 0 means none.
  double pool_difficulty() const;
  void set_pool_difficulty(double difficulty);

  void add_accepted_for(std::string_view label);
  void add_rejected_for(std::string_view label);
  std::uint64_t accepted_for(std::string_view label) const;
  std::uint64_t rejected_for(std::string_view label) const;
  std::map<std::string, std::uint64_t> accepted_by_label() const;
  std::map<std::string, std::uint64_t> rejected_by_label() const;

  // Appends a sample when `record` holds and `difficulty` is finite and > 0.
  void record_share_difficulty(bool record, double difficulty,
                               Clock::time_point now = Clock::now());
  // Hashes per second over the last 600 seconds for `algorithm`'s scale;
  // drops older samples. A sample exactly 600 s old still counts.
  // `window_entries` is what the window holds, for tests.
  double effective_hashrate(pow::Algorithm algorithm, Clock::time_point now = Clock::now());
  double effective_hashrate() { return effective_hashrate(pow::current_algorithm()); }
  std::size_t window_entries();

  // A share or block found in node mining: counted as accepted at once.
  void record_found_share(std::string_view label);

  // Each stratum session keeps its own pending-share map (request ids are per
  // session); the statistics only count them for the "pending" figure.
  void track_pending(const std::shared_ptr<stratum::PendingShares>& pending);
  std::size_t pending_count();

 private:
  std::atomic<std::uint64_t> pool_difficulty_bits_{0};
  mutable std::mutex labels_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> accepted_by_label_;
  std::map<std::string, std::uint64_t, std::less<>> rejected_by_label_;
  // Samples of one span shorter than a second, summed; a lone sample is a
  // span of one instant.
  struct WindowSpan {
    Clock::time_point first;
    Clock::time_point last;
    double sum = 0;
  };
  void drop_expired(Clock::time_point now);

  std::mutex window_mutex_;
  std::deque<WindowSpan> window_;  // oldest first
  std::mutex pending_mutex_;
  std::vector<std::weak_ptr<stratum::PendingShares>> pending_maps_;
};

// The one instance, created on the first call (thread-safe).
std::shared_ptr<GlobalShareStats> global_share_stats();
// The instance when something has created it, else nullptr; never creates.
std::shared_ptr<GlobalShareStats> existing_share_stats();

// "GPU rig1 share" / "CPU CPU-0 devfee share": "CPU" when the label holds it.
std::string share_label_text(std::string_view label, bool devfee);

}  // namespace drovik::client
