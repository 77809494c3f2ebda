// The monitoring API's shared state: the run's identity texts, the start
// instant and the latest statistics report.
//
// The watchdog is the only writer: it builds a whole `StatsReport` and
// replaces the stored one in one move under the write lock. API requests are
// the readers and copy the report under the read lock. `info` and `started`
// never change after creation and are read without the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace drovik::api {

// Identity texts of the run, fixed at start-up.
struct ApiInfo {
  std::string api_id;
  std::string worker_id;
  std::string version;
  std::string package_version;
  std::string algo;
  std::string mode;
  std::string url;
};

// One row of the watchdog's status table; field order is the documents' order.
struct DeviceReport {
  std::uint64_t index = 0;
  std::string worker_id;
  std::string backend;  // "cpu", "opencl" or "cuda"
  std::string name;
  std::string bus_id;
  double hashrate_hs = 0.0;
  std::optional<std::uint64_t> temp_c;
  std::optional<std::uint64_t> fan_percent;
  std::optional<std::uint64_t> power_w;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};

struct ShareCounts {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t stale = 0;
  std::uint64_t low_diff = 0;
  std::uint64_t duplicate = 0;
  std::uint64_t pending = 0;
  std::uint64_t submitted_dev = 0;
};

struct StatsReport {
  std::optional<double> difficulty;
  std::vector<DeviceReport> devices;
  std::uint64_t updated_at = 0;  // Unix seconds
  std::uint64_t uptime_at_report = 0;
  double total_hashrate_hs = 0.0;
  double effective_hashrate_hs = 0.0;
  ShareCounts shares;
  bool has_report = false;
};

struct ApiState {
  ApiInfo info;
  std::chrono::steady_clock::time_point started;

  // Replaces the report whole (the watchdog's write).
  void store_report(StatsReport report) {
    std::unique_lock lock(mutex_);
    report_ = std::move(report);
  }
  // A copy of the latest report.
  StatsReport load_report() const {
    std::shared_lock lock(mutex_);
    return report_;
  }

 private:
  friend std::shared_ptr<ApiState> new_api_state(ApiInfo info);
  mutable std::shared_mutex mutex_;
  StatsReport report_;
};

// The shared state with the current instants and an empty report.
std::shared_ptr<ApiState> new_api_state(ApiInfo info);

}  // namespace drovik::api
