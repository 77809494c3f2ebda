/*
 * Keeps the latest statistics report together with the failed marks of workers, and builds the
 * snapshots that requests read. Storing a report and marking a worker both take the write lock and
 * go through the same helper, so a mark holds whichever of the two comes first. A snapshot copies
 * the report under the read lock, then adds identity texts and ages from the clocks without it.
 */
#include "api/state.h"

#include <algorithm>

#include "cli/address_rules.h"
#include "platform/time.h"

namespace drovik::api {

ApiClocks real_api_clocks() {
  return ApiClocks{&platform::monotonic_now, [] { return std::chrono::system_clock::now(); }};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point instant) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

namespace {

// The device's rate leaves the total before it is zeroed; the other order would subtract nothing.
// Marking twice is harmless: with a total of 30 and a device at 10, the first call leaves 20 and
// the second subtracts 0. Clearing the mark restores no rate, and the effective hashrate is
// untouched.
void set_failed(StatsReport& report, DeviceReport& device, bool failed) {
  if (failed) {
    report.total_hashrate_hs = std::max(0.0, report.total_hashrate_hs - device.hashrate_hs);
    device.hashrate_hs = 0.0;
  }
  device.failed = failed;
}

}  // namespace

void ApiState::store_report(StatsReport report) {
  std::unique_lock lock(mutex_);
  for (auto& device : report.devices) {
    // A lookup with find adds no entry, so a worker never marked keeps its report's own flag.
    const auto mark = failed_marks_.find(device.label);
    if (mark != failed_marks_.end()) set_failed(report, device, mark->second);
  }
  std::swap(report_, report);
}  // the old report is released here, after the lock

void ApiState::mark_worker(const std::string& label, bool failed) {
  std::unique_lock lock(mutex_);
  failed_marks_[label] = failed;
  for (auto& device : report_.devices) {
    // The loop does not stop at a match, as several rows may carry the same label.
    if (device.label == label) set_failed(report_, device, failed);
  }
}

std::shared_ptr<ApiState> new_api_state(ApiInfo info, ApiClocks clocks) {
  auto state = std::make_shared<ApiState>();
  state->info = std::move(info);
  state->clocks = std::move(clocks);
  state->started = state->clocks.monotonic();
  // Stamping the empty report with the current time makes the snapshot age start near 0 instead of
  // counting from 1970. No lock is needed, as the state is not shared yet.
  state->report_.updated_at = unix_seconds(state->clocks.system());
  return state;
}

std::shared_ptr<ApiState> new_api_state(ApiInfo info) {
  return new_api_state(std::move(info), real_api_clocks());
}

StatsSnapshot snapshot_stats(const ApiState& state) {
  StatsReport report = state.load_report();  // the only lock taken

  StatsSnapshot snap;
  snap.miner = "drovik";
  snap.api = "drovik/v1";
  const ApiInfo& info = state.info;
  snap.version = info.version;
  snap.package_version = info.package_version;
  snap.api_id = info.api_id;
  snap.worker_id = info.worker_id;
  snap.algo = info.algo;
  snap.mode = info.mode;
  // An rpc:// URL may carry user:password@; no document shows credentials.
  snap.url = cli::url_without_user_info(info.url);

  // A state built without clocks (default-constructed) reads the real ones.
  const auto monotonic_now =
      state.clocks.monotonic ? state.clocks.monotonic() : platform::monotonic_now();
  const auto system_now =
      state.clocks.system ? state.clocks.system() : std::chrono::system_clock::now();
  if (monotonic_now > state.started) {
    snap.uptime_sec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(monotonic_now - state.started).count());
  }
  const std::uint64_t now_sec = unix_seconds(system_now);
  // The comparison keeps the unsigned subtraction from wrapping: at 100 with a report from 105 the
  // age is 0.
  snap.snapshot_age_sec = now_sec > report.updated_at ? now_sec - report.updated_at : 0;

  snap.has_report = report.has_report;
  snap.total_hashrate_hs = report.total_hashrate_hs;
  snap.effective_hashrate_hs = report.effective_hashrate_hs;
  snap.difficulty = report.difficulty;
  snap.shares = report.shares;
  snap.devices = std::move(report.devices);
  return snap;
}

}  // namespace drovik::api
