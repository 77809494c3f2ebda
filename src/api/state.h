// The monitoring API's shared state: the run's identity texts, the start
// instant and the latest statistics report.
//
// The watchdog is the writer: it builds a whole `StatsReport` and replaces
// the stored one under the write lock. The marks of GPU workers that gave up
// or mine again live here, beside the report: each mark changes the stored
// report at once and every report stored after, so a report built while a
// mark lands still shows it. API requests are the readers: `snapshot_stats`
// copies the report under the read lock and nothing else happens under it.
// `info`, `started` and `clocks` never change after creation and are read
// without the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // The worker's whole label: the key of its failed mark; no document shows it.
  std::string label;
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
  // A GPU worker that gave up and waits for a new back-end worker: the native
  // document gives its hashrate as null; the documents of fixed format show 0.
  bool failed = false;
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

// The two clocks the state reads; tests replace them to fix the ages.
struct ApiClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> system;
};

// The real monotonic and system clocks.
ApiClocks real_api_clocks();

// Whole seconds since 1970 at `instant`, truncated; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point instant);

struct ApiState {
  ApiInfo info;
  std::chrono::steady_clock::time_point started;
  ApiClocks clocks;

  // Replaces the report whole (the watchdog's write), with the workers' marks
  // applied to it. Build the report first: the lock is held only for the marks
  // and the move.
  void store_report(StatsReport report);
  // Marks the rows of the worker under `label` failed (0 H/s, the total
  // losing their rate) or mining again (their rate comes with the next
  // report), in the stored report and in every report stored after, until
  // the next mark. Rows of workers never marked keep what their report says.
  // One mark per label ever marked: labels name the machine's devices.
  void mark_worker(const std::string& label, bool failed);
  // A copy of the latest report.
  StatsReport load_report() const {
    std::shared_lock lock(mutex_);
    return report_;
  }

 private:
  friend std::shared_ptr<ApiState> new_api_state(ApiInfo info, ApiClocks clocks);
  mutable std::shared_mutex mutex_;
  StatsReport report_;
  std::map<std::string, bool> failed_marks_;  // label -> failed
};

// One request's private copy of the report with the identity texts and the
// two ages; owned by the handler.
struct StatsSnapshot {
  std::string miner;  // "drovik"
  std::string api;    // "drovik/v1"
  std::string version;
  std::string package_version;
  std::string api_id;
  std::string worker_id;
  std::string algo;
  std::string mode;
  std::string url;  // without user information
  std::uint64_t uptime_sec = 0;
  std::uint64_t snapshot_age_sec = 0;
  bool has_report = false;
  double total_hashrate_hs = 0.0;
  double effective_hashrate_hs = 0.0;
  std::optional<double> difficulty;
  ShareCounts shares;
  std::vector<DeviceReport> devices;
};

// The shared state, started now on `clocks`, with the initial (empty) report.
std::shared_ptr<ApiState> new_api_state(ApiInfo info, ApiClocks clocks);
std::shared_ptr<ApiState> new_api_state(ApiInfo info);

// A copy of the latest report with the identity texts, the seconds since the
// state was created and the seconds since the report was built (0 when the
// system clock went back). Never fails; thread-safe.
StatsSnapshot snapshot_stats(const ApiState& state);

}  // namespace drovik::api
