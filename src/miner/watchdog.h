// The watchdog: one per miner, every period it turns the hash counters into
// rates, builds a status row per worker (device, NVIDIA or AMD telemetry,
// share counts), replaces the monitoring API's report, and prints the status
// table, a stall warning or, without workers, a one-line hashrate summary.
// Between the periods too, it writes the counts of the miner's lines held
// back (found blocks, a node out of sync) once they are due.
//
// `WatchdogTick` is the work of one tick, fed with instants so it can be
// driven without timers; `watchdog_task` runs it on a steady timer (first
// tick at once: the baseline). The task only reads the counters and never
// ends on its own; it stops when cancelled, and then, if every worker gave
// up, reports their rows once more so that they stay on show until the next
// miner's watchdog reports. Output failures never stop it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state.h"
#include "devices/gpu_backend.h"
#include "devices/inventory.h"
#include "miner/miner.h"
#include "miner/share_view.h"
#include "miner/status_table.h"
#include "platform/nvml.h"

namespace drovik::miner {

// What the watchdog reads from outside; production uses the defaults, tests
// replace them.
struct WatchdogSettings {
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> steady_now =
      &std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> system_now =
      &std::chrono::system_clock::now;
  // The mining GPUs in inventory order (position = GPU index).
  std::function<std::vector<devices::GpuRecord>()> mining_gpus = [] {
    return devices::mining_gpus();
  };
  // Loaded by name only; tests give a path to a stand-in.
  std::string nvml_library = platform::kNvmlLibraryName;
  std::filesystem::path sysfs_root = "/sys";
  ShareStatsSource share_stats = &current_share_stats;
};

// An initialised NVML; shut down when destroyed. One thread at a time.
class NvmlSession {
 public:
  // Loads and initialises the library; the error names the failing step.
  static Expected<std::unique_ptr<NvmlSession>> start(const std::string& library);
  ~NvmlSession();
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;

  // The bus number (decimal text) of NVML device `index`.
  std::optional<std::string> bus_number(std::uint32_t index);
  struct Texts {
    std::string temp = "N/A";
    std::string fan = "N/A";
    std::string power = "N/A";
  };
  // Each value read alone; a failed read is "N/A" for that value only.
  // Nullopt when the device index does not resolve.
  std::optional<Texts> telemetry(std::uint32_t index);

 private:
  explicit NvmlSession(platform::Nvml nvml) : nvml_(std::move(nvml)) {}
  platform::Nvml nvml_;
};

// Loads NVML for one watchdog run: DEBUG line on success; on failure the WARN
// line, once per process (a miner, and its watchdog, comes with every
// connection). Thread-safe.
std::unique_ptr<NvmlSession> start_nvml_for_watchdog(const std::string& library);

// Tests only: the next failure is told again.
void forget_nvml_failure();

// A worker label read as "<first word> <rest>".
struct WorkerLabel {
  std::string_view first_word;          // empty when the label has no space
  std::string_view rest;                // the whole label when it has no space
  std::optional<std::uint32_t> number;  // the first word without its leading '#'
  bool cpu = false;
  bool opencl = false;
  bool amd_like = false;
};
WorkerLabel read_worker_label(std::string_view label);
// Sort key of a label: its number, or 4294967295 without one.
std::uint32_t label_index(std::string_view label);

// One row's device fields (index, worker_id, backend, name, bus_id,
// telemetry) from its label, the mining GPUs and the telemetry sources.
// `nvml` may be null. `backend` is the kind of back end the worker runs on;
// empty when unknown, and then read from the label.
StatusRow describe_worker(std::string_view label, const std::vector<devices::GpuRecord>& gpus,
                          NvmlSession* nvml, const std::filesystem::path& sysfs_root,
                          std::optional<devices::GpuBackend> backend = std::nullopt);

// The API report of a tick's sorted rows; `shares` may be null.
api::StatsReport make_stats_report(const std::vector<StatusRow>& rows, const ShareStatsView* shares,
                                   std::chrono::system_clock::time_point system_now,
                                   std::chrono::steady_clock::duration uptime);

class WatchdogTick {
 public:
  WatchdogTick(WatchdogInputs inputs, WatchdogSettings settings, std::unique_ptr<NvmlSession> nvml);

  // The first tick: remembers its instant and nothing else.
  void baseline(std::chrono::steady_clock::time_point instant);
  // Every later tick. Returns the rows it built (sorted), for tests.
  std::vector<StatusRow> report(std::chrono::steady_clock::time_point instant);
  // When every worker gave up: stores their rows in the API report and prints
  // the table, whatever the hash counters did. True when it did; nothing
  // otherwise.
  bool report_gave_up();
  // The miner's counts held back that are due (`report_due_finds`,
  // `MinerLines::write_held`).
  void write_due_counts();

 private:
  // The workers' rows, sorted, with the rates over `elapsed` seconds; moves
  // the per-worker baselines on.
  std::vector<StatusRow> build_rows(double elapsed, const ShareStatsView* shares);
  void store(const std::vector<StatusRow>& rows, const ShareStatsView* shares);

  WatchdogInputs inputs_;
  WatchdogSettings settings_;
  std::unique_ptr<NvmlSession> nvml_;
  std::chrono::steady_clock::time_point previous_instant_{};
  std::uint64_t previous_total_ = 0;
  bool hashes_seen_ = false;
  std::map<std::string, std::uint64_t> prev_counts_;
};

// The periodic task; ends only by cancellation (terminal or stronger).
boost::asio::awaitable<void> watchdog_task(WatchdogInputs inputs, WatchdogSettings settings);

// A starter for `MinerConfig::start_watchdog`: each start spawns the task on
// a strand of `executor`; `cancel` posts the stop onto that strand and
// returns at once (from any thread, any number of times). The executor's
// context must outlive every call of `cancel`.
WatchdogStarter make_watchdog_starter(boost::asio::any_io_executor executor,
                                      WatchdogSettings settings = {});

}  // namespace drovik::miner
