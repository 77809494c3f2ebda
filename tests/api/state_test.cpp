#include "api/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "support/patience.h"

namespace drovik::api {
namespace {

using std::chrono::seconds;
using testing::fixed_info;
using testing::kStartUnix;
using testing::ManualClocks;

class SnapshotTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClocks> clocks = std::make_shared<ManualClocks>(kStartUnix);
  std::shared_ptr<ApiState> state = new_api_state(fixed_info(), ManualClocks::of(clocks));

  StatsReport report_now() {
    StatsReport report = testing::fixed_report(unix_seconds(ManualClocks::of(clocks).system()));
    return report;
  }
};

TEST_F(SnapshotTest, FreshStateHoldsTheInitialReport) {
  const StatsSnapshot snap = snapshot_stats(*state);
  EXPECT_EQ("drovik", snap.miner);
  EXPECT_EQ("drovik/v1", snap.api);
  EXPECT_EQ("rig-7", snap.api_id);
  EXPECT_EQ("farm-a", snap.worker_id);
  EXPECT_EQ("1.0.91", snap.version);
  EXPECT_EQ("1.0.91-deb1", snap.package_version);
  EXPECT_EQ("capstash", snap.algo);
  EXPECT_EQ("solo-rpc", snap.mode);
  EXPECT_FALSE(snap.has_report);
  EXPECT_TRUE(snap.devices.empty());
  EXPECT_FALSE(snap.difficulty);
  EXPECT_EQ(0.0, snap.total_hashrate_hs);
  EXPECT_EQ(0.0, snap.effective_hashrate_hs);
  EXPECT_EQ(0u, snap.shares.accepted + snap.shares.rejected + snap.shares.stale +
                    snap.shares.low_diff + snap.shares.duplicate + snap.shares.pending +
                    snap.shares.submitted_dev);
  EXPECT_EQ(0u, snap.uptime_sec);
  EXPECT_EQ(0u, snap.snapshot_age_sec);

  // Before the first report both ages count from the creation of the state.
  clocks->advance(seconds(12));
  const StatsSnapshot later = snapshot_stats(*state);
  EXPECT_EQ(12u, later.uptime_sec);
  EXPECT_EQ(12u, later.snapshot_age_sec);
}

TEST_F(SnapshotTest, AgeCountsFromTheReportAndUptimeFromTheState) {
  clocks->advance(seconds(30));
  state->store_report(report_now());
  clocks->advance(std::chrono::milliseconds(45'900));
  const StatsSnapshot snap = snapshot_stats(*state);
  EXPECT_TRUE(snap.has_report);
  EXPECT_EQ(45u, snap.snapshot_age_sec);  // truncated
  EXPECT_EQ(75u, snap.uptime_sec);
  ASSERT_EQ(3u, snap.devices.size());
  EXPECT_EQ("farm-a CPU", snap.devices[2].worker_id);
  EXPECT_EQ(0.5, snap.difficulty);
}

TEST_F(SnapshotTest, SystemClockSetBackGivesAgeZeroNotAWrap) {
  clocks->advance(seconds(100));
  state->store_report(report_now());
  clocks->set_system(kStartUnix + 100 - 3600);
  clocks->advance(seconds(5));
  const StatsSnapshot snap = snapshot_stats(*state);
  EXPECT_EQ(0u, snap.snapshot_age_sec);
  EXPECT_EQ(105u, snap.uptime_sec);
}

TEST_F(SnapshotTest, SystemClockBefore1970CountsAsZero) {
  clocks->set_system(-50);
  const auto early = new_api_state(fixed_info(), ManualClocks::of(clocks));
  EXPECT_EQ(0u, early->load_report().updated_at);
  EXPECT_EQ(0u, snapshot_stats(*early).snapshot_age_sec);
}

TEST_F(SnapshotTest, MonotonicClockBehindTheStartGivesUptimeZero) {
  clocks->monotonic -= 1'000'000;
  EXPECT_EQ(0u, snapshot_stats(*state).uptime_sec);
}

TEST(SnapshotUrl, CredentialsOfTheServerUrlAreLeftOut) {
  ApiInfo info = fixed_info();
  info.url = "rpc://user:secret@127.0.0.1:8332/";
  const auto state = new_api_state(info);
  EXPECT_EQ("rpc://127.0.0.1:8332/", snapshot_stats(*state).url);
  EXPECT_EQ(info.url, state->info.url);  // the state keeps what start-up resolved
}

TEST(SnapshotRace, EverySnapshotHoldsOneWrittenDeviceListWhole) {
  const auto state = new_api_state(fixed_info());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t generation = 1; !stop; ++generation) {
      StatsReport report;
      report.has_report = true;
      report.total_hashrate_hs = static_cast<double>(generation);
      report.devices.resize(1 + generation % 7);
      for (auto& device : report.devices) {
        device.index = generation;
        device.worker_id = "worker " + std::to_string(generation);
      }
      state->store_report(std::move(report));
    }
  });
  // 300 ms of reads, and on until one saw a report: a starved writer may not
  // have stored one yet.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(300);
  std::size_t seen = 0;
  while ((std::chrono::steady_clock::now() < deadline || seen == 0) &&
         std::chrono::steady_clock::now() < start + drovik::testing::kPatience) {
    const StatsSnapshot snap = snapshot_stats(*state);
    if (!snap.has_report) continue;
    const auto generation = static_cast<std::uint64_t>(snap.total_hashrate_hs);
    ASSERT_EQ(1 + generation % 7, snap.devices.size());
    for (const auto& device : snap.devices) {
      ASSERT_EQ(generation, device.index);
      ASSERT_EQ("worker " + std::to_string(generation), device.worker_id);
    }
    ++seen;
  }
  stop = true;
  writer.join();
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace drovik::api
