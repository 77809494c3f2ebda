#include "client/share_stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace drovik::client {
namespace {

using namespace std::chrono_literals;
using pow::Algorithm;

TEST(EffectiveHashrate, WindowBoundaryAndScale) {
  GlobalShareStats stats;
  const auto t0 = GlobalShareStats::Clock::time_point{} + 1h;
  EXPECT_EQ(0.0, stats.effective_hashrate(Algorithm::Memhash, t0));
  stats.record_share_difficulty(true, 1.0, t0);
  EXPECT_DOUBLE_EQ(4294967296.0 / 600, stats.effective_hashrate(Algorithm::Memhash, t0 + 600s));
  EXPECT_DOUBLE_EQ(2147483648.0 / 600, stats.effective_hashrate(Algorithm::Capstash, t0 + 600s));
  EXPECT_DOUBLE_EQ(1.0 / 600, stats.effective_hashrate(Algorithm::Xelishash, t0 + 600s));
  // 600 s and 1 ns old: gone for good.
  EXPECT_EQ(0.0, stats.effective_hashrate(Algorithm::Memhash, t0 + 600s + 1ns));
  EXPECT_EQ(0.0, stats.effective_hashrate(Algorithm::Memhash, t0));
}

TEST(EffectiveHashrate, OnlyPositiveFiniteSamples) {
  GlobalShareStats stats;
  const auto t0 = GlobalShareStats::Clock::time_point{} + 1h;
  for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)})
    stats.record_share_difficulty(true, bad, t0);
  stats.record_share_difficulty(false, 5.0, t0);
  EXPECT_EQ(0.0, stats.effective_hashrate(Algorithm::Memhash, t0));
  stats.record_share_difficulty(true, 2.0, t0);
  stats.record_share_difficulty(true, 3.0, t0 + 10s);
  EXPECT_DOUBLE_EQ(5.0 * 4294967296.0 / 600,
                   stats.effective_hashrate(Algorithm::Memhash, t0 + 10s));
}

// Below the flood mark every sample stands alone: the figure is exact to
// the nanosecond, also for samples within one second of each other.
TEST(EffectiveHashrate, SamplesWithinASecondAgeOneByOne) {
  GlobalShareStats stats;
  const auto t0 = GlobalShareStats::Clock::time_point{} + 1h;
  stats.record_share_difficulty(true, 1.0, t0);
  stats.record_share_difficulty(true, 2.0, t0 + 500ms);
  EXPECT_DOUBLE_EQ(3.0 * 4294967296.0 / 600,
                   stats.effective_hashrate(Algorithm::Memhash, t0 + 600s));
  EXPECT_DOUBLE_EQ(2.0 * 4294967296.0 / 600,
                   stats.effective_hashrate(Algorithm::Memhash, t0 + 600s + 1ns));
}

// A flood of about 6,200 accepted shares a second, read every 30 s as the
// watchdog does, or never: the window stays bounded by entries and its
// figure within a second's worth of shares of the exact one.
TEST(EffectiveHashrate, AShareFloodKeepsTheWindowBounded) {
  constexpr auto kSpacing = std::chrono::nanoseconds(161'290);
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read every 30 s" : "never read");
    GlobalShareStats stats;
    const auto t0 = GlobalShareStats::Clock::time_point{} + 1h;
    const auto end = t0 + 700s;
    std::size_t most = 0;
    auto next_read = t0 + 30s;
    std::uint64_t n = 0;
    for (auto t = t0; t < end; t += kSpacing, ++n) {
      stats.record_share_difficulty(true, 1.0, t);
      if (read && t >= next_read) {
        stats.effective_hashrate(Algorithm::Memhash, t);
        next_read += 30s;
      }
      if (n % 4096 == 0) most = std::max(most, stats.window_entries());
    }
    EXPECT_LE(most, GlobalShareStats::kMaxWindowEntries);
    const auto at = t0 + 700s;
    // The samples of the last 600 s, counted exactly.
    const double exact = std::floor(std::chrono::duration<double>(600s) / kSpacing) + 1;
    const double per_second = 1e9 / kSpacing.count();
    const double figure = stats.effective_hashrate(Algorithm::Xelishash, at) * 600;
    EXPECT_NEAR(exact, figure, per_second) << "exact " << exact;
    EXPECT_LE(stats.window_entries(), GlobalShareStats::kMaxWindowEntries);
  }
}

TEST(ShareStats, FoundSharesAndLabels) {
  GlobalShareStats stats;
  stats.record_found_share("GPU0");  // no pool difficulty: counted, no sample
  EXPECT_EQ(1u, stats.accepted.load());
  EXPECT_EQ(0.0, stats.effective_hashrate(Algorithm::Memhash));
  stats.set_pool_difficulty(4);
  stats.record_found_share("GPU0");
  EXPECT_EQ(2u, stats.accepted_for("GPU0"));
  EXPECT_GT(stats.effective_hashrate(Algorithm::Memhash), 0);
  stats.add_rejected_for("CPU-1");
  EXPECT_EQ(1u, stats.rejected_for("CPU-1"));
  EXPECT_EQ(0u, stats.rejected_for("GPU0"));
}

TEST(ShareStats, PendingCountsEveryLiveSession) {
  GlobalShareStats stats;
  auto a = std::make_shared<stratum::PendingShares>();
  auto b = std::make_shared<stratum::PendingShares>();
  stats.track_pending(a);
  stats.track_pending(b);
  // Both sessions number their requests from 0: the same id twice is two shares.
  a->insert(0, {});
  b->insert(0, {});
  EXPECT_EQ(2u, stats.pending_count());
  b.reset();
  EXPECT_EQ(1u, stats.pending_count());
}

TEST(ShareStats, ProcessWideInstanceOnlyOnceCreated) {
  // Nothing in this binary has created it before this test.
  EXPECT_EQ(nullptr, existing_share_stats());
  auto created = global_share_stats();
  EXPECT_EQ(created, existing_share_stats());
  EXPECT_EQ(created, global_share_stats());
}

TEST(ShareLabelText, Table) {
  EXPECT_EQ("GPU rig1 share", share_label_text("rig1", false));
  EXPECT_EQ("GPU rig1 devfee share", share_label_text("rig1", true));
  EXPECT_EQ("CPU myCPU-0 share", share_label_text("myCPU-0", false));
  EXPECT_EQ("GPU  share", share_label_text("", false));
}

}  // namespace
}  // namespace drovik::client
