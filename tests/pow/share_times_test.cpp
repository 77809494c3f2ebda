#include "pow/share_times.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace drovik::pow {
namespace {

using namespace std::chrono_literals;
using Clock = ShareTimes::Clock;

TEST(ShareTimes, PruneKeepsTheLastTenSeconds) {
  const Clock::time_point now = Clock::now();
  ShareTimes times;
  const struct {
    Clock::duration age;
    bool kept;
  } cases[] = {{10100ms, false}, {20s, false}, {10s, true}, {9900ms, true}, {0s, true}};
  for (const auto& c : cases) times.record(now - c.age);
  times.prune(now);
  EXPECT_EQ(3u, times.size());
  times.prune(now + 100ms);  // the 10-second-old instant is now too old
  EXPECT_EQ(2u, times.size());
}

TEST(ShareTimes, PruningAnEmptyListLeavesItEmpty) {
  ShareTimes times;
  times.prune(Clock::now());
  EXPECT_EQ(0u, times.size());
}

TEST(ShareTimes, ConcurrentRecordsLoseNothing) {
  ShareTimes times;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&times] {
      for (int i = 0; i < 1000; ++i) times.record(Clock::now());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(8000u, times.size());
}

TEST(ShareTimes, AFloodOfSharesKeepsTheListBoundedAndTheNewest) {
  const Clock::time_point start = Clock::now();
  ShareTimes times;
  const size_t recorded = 10 * ShareTimes::kMaxEntries + 3;
  for (size_t i = 0; i < recorded; ++i) times.record(start + std::chrono::microseconds(i));
  EXPECT_LE(times.size(), ShareTimes::kMaxEntries);
  EXPECT_GE(times.size(), ShareTimes::kMaxEntries / 2);
  // The kept instants are the newest ones: a cutoff at the oldest kept one
  // removes nothing, one a microsecond later removes exactly one.
  const size_t kept = times.size();
  const auto oldest_kept = start + std::chrono::microseconds(recorded - kept);
  times.prune(oldest_kept + ShareTimes::kMaxAge);
  EXPECT_EQ(kept, times.size());
  times.prune(oldest_kept + 1us + ShareTimes::kMaxAge);
  EXPECT_EQ(kept - 1, times.size());
}

TEST(ShareTimes, ProcessWideListIsCreatedOnce) {
  const auto first = recent_share_times();
  const size_t before = first->size();
  record_share_time();
  EXPECT_EQ(first, recent_share_times());
  EXPECT_EQ(before + 1, first->size());
}

}  // namespace
}  // namespace drovik::pow
