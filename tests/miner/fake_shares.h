// Share statistics with fixed values, for the watchdog and table tests.
#pragma once

#include <map>
#include <string>

#include "miner/share_view.h"

namespace drovik::miner::test {

struct FakeShares final : ShareStatsView {
  std::uint64_t accepted_count = 0, stale_count = 0, low_diff_count = 0, duplicate_count = 0,
                dev_count = 0, pending_count = 0;
  std::map<std::string, std::uint64_t, std::less<>> found, rejected;
  double difficulty = 0.0;
  double effective = 0.0;
  std::uint8_t mode = 1;

  std::uint64_t accepted() const override { return accepted_count; }
  std::uint64_t stale() const override { return stale_count; }
  std::uint64_t low_diff() const override { return low_diff_count; }
  std::uint64_t duplicate() const override { return duplicate_count; }
  std::uint64_t submitted_dev() const override { return dev_count; }
  std::uint64_t pending() const override { return pending_count; }
  std::uint64_t found_by(std::string_view label) const override { return count(found, label); }
  std::uint64_t rejected_by(std::string_view label) const override {
    return count(rejected, label);
  }
  double pool_difficulty() const override { return difficulty; }
  double effective_hashrate() const override { return effective; }
  std::uint8_t mining_mode() const override { return mode; }

 private:
  static std::uint64_t count(const std::map<std::string, std::uint64_t, std::less<>>& map,
                             std::string_view label) {
    const auto it = map.find(label);
    return it == map.end() ? 0 : it->second;
  }
};

}  // namespace drovik::miner::test
