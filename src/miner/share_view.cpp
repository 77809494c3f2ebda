#include "miner/share_view.h"

#include "client/share_stats.h"

namespace drovik::miner {
namespace {

// The process-wide statistics seen through the watchdog's view.
class GlobalShareStatsView final : public ShareStatsView {
 public:
  explicit GlobalShareStatsView(std::shared_ptr<client::GlobalShareStats> stats)
      : stats_(std::move(stats)) {}

  std::uint64_t accepted() const override { return stats_->accepted.load(); }
  std::uint64_t stale() const override { return stats_->stale.load(); }
  std::uint64_t low_diff() const override { return stats_->low_diff.load(); }
  std::uint64_t duplicate() const override { return stats_->duplicate.load(); }
  std::uint64_t submitted_dev() const override { return stats_->submitted_dev.load(); }
  std::uint64_t pending() const override { return stats_->pending_count(); }
  std::uint64_t found_by(std::string_view label) const override {
    return stats_->accepted_for(label);
  }
  std::uint64_t rejected_by(std::string_view label) const override {
    return stats_->rejected_for(label);
  }
  double pool_difficulty() const override { return stats_->pool_difficulty(); }
  double effective_hashrate() const override { return stats_->effective_hashrate(); }
  std::uint8_t mining_mode() const override {
    return static_cast<std::uint8_t>(stats_->mining_mode.load());
  }

 private:
  std::shared_ptr<client::GlobalShareStats> stats_;
};

}  // namespace

std::shared_ptr<const ShareStatsView> current_share_stats() {
  auto stats = client::existing_share_stats();
  if (!stats) return nullptr;
  return std::make_shared<GlobalShareStatsView>(std::move(stats));
}

}  // namespace drovik::miner
