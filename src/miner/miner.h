// One connection's miner: its worker threads, the publishing side of their
// command cell, the shared found-share sender and counters.
//
// `create_miner` starts the workers (GPU worker threads for the given entries,
// else for capstash one CPU worker per processor the process may use) and waits for the
// GPU workers' ready reports; `close_miner` stops the watchdog, publishes
// Close and joins the threads within a time limit. Both are blocking calls for
// the client loop's task. A Miner is owned by one turn of the client loop and
// is not thread-safe itself; the objects it shares with the workers are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/loop_clock.h"
#include "log/repeated_line.h"
#include "miner/command_cell.h"
#include "miner/counters.h"
#include "miner/found_share.h"
#include "miner/gpu_entry.h"
#include "plugin_abi/plugin_abi.h"

namespace drovik::api {
struct ApiState;  // the monitoring API's shared state
}

namespace drovik::miner {

using plugin_abi::GpuWorkerSpec;  // from a GPU back-end plug-in

// Called on a GPU worker thread when a job's nonce space is used up, so the
// client can ask its pool for a new extranonce. May be empty.
using NonceSpaceExhausted = std::function<void()>;

// Called on the GPU worker thread whose give-up leaves no GPU worker of the
// miner mining, with its label, reason and the pause its device is due, so
// that the client loop can end the turn and start afresh after that pause.
// True when the turn ends for it: the worker then waits for Close instead of
// building a new back-end worker. May be empty.
using GpuWorkersGaveUp = std::function<bool(std::string_view label, std::string_view reason,
                                            std::chrono::milliseconds pause)>;

// A pause that starts at `first` and doubles with each failure in a row, up
// to `max`.
struct Backoff {
  std::chrono::milliseconds first;
  std::chrono::milliseconds max;
  // The pause after the `failures`-th failure in a row (1 for the first).
  std::chrono::milliseconds after(int failures) const;
};
// After a failed GPU batch.
inline constexpr Backoff kGpuBatchBackoff{std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(2000)};
// Before a GPU worker that gave up gets a new back-end worker.
inline constexpr Backoff kGpuRebuildBackoff{std::chrono::seconds(10), std::chrono::minutes(5)};
// How long a GPU worker that gave up while others mine waits before it says
// what comes next: when the rest give up meanwhile the turn ends, and its
// line says so instead of promising a new worker.
inline constexpr std::chrono::steady_clock::duration kGpuGiveUpSettle = std::chrono::seconds(1);
// A device whose worker mined this long without a failed batch (from the
// first good batch after a failed one to a later good one) starts the rebuild
// pauses over.
inline constexpr std::chrono::steady_clock::duration kGpuSteadyMining = std::chrono::minutes(1);

// The give-ups of each GPU device (by worker label) since it last mined
// steadily. The client loop keeps one across its miners, so a device whose
// failures end connection after connection waits ever longer too. At most
// kGpuGiveUpsMaxDevices labels are kept; a new one beyond that replaces
// another. Thread-safe.
inline constexpr std::size_t kGpuGiveUpsMaxDevices = 256;
class GpuGiveUps {
 public:
  // Counts a give-up of `device`; the count since it last mined steadily
  // (1 for the first).
  int count_give_up(const std::string& device);
  // `device` mined steadily: its count starts over.
  void mined_steadily(const std::string& device);

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// Which GPU workers of one miner are mining. A worker counts from its first
// back-end worker until it gives up, and again from the first good batch of a
// back-end worker built after that. A worker that gave up is marked failed in
// the registry until it counts again, and in the API report until a back-end
// worker of its device has a good batch (in this miner or a later one); when
// the last one mining gives up, `none_left` runs. Thread-safe; shared by the
// miner and its GPU worker threads.
class GpuFleet {
 public:
  GpuFleet(std::shared_ptr<WorkerRegistry> registry, std::shared_ptr<api::ApiState> api,
           GpuWorkersGaveUp none_left);
  void mining(const std::string& label);
  // The first good batch of a back-end worker: the API report stops showing
  // the device failed, whether it gave up in this miner or an earlier one.
  void mined(const std::string& label);
  // True when the turn ends for this give-up (see GpuWorkersGaveUp).
  bool gave_up(const std::string& label, std::string_view reason, std::chrono::milliseconds pause);
  std::size_t mining_count() const { return mining_.load(); }
  // Once a give-up has ended the turn: the pause it asked for.
  std::optional<std::chrono::milliseconds> turn_ended() const;

 private:
  std::shared_ptr<WorkerRegistry> registry_;
  std::shared_ptr<api::ApiState> api_;
  GpuWorkersGaveUp none_left_;
  std::atomic<std::size_t> mining_{0};
  std::atomic<std::int64_t> turn_end_pause_ms_{-1};  // -1: the turn goes on
};

// What a GPU worker thread is given; it reports once on `ready` (false: ready,
// true: failed).
struct GpuWorkerBundle {
  Sender<bool> ready;
  std::shared_ptr<GpuWorkerSpec> entry;
  std::shared_ptr<WorkerRegistry> worker_registry;
  std::shared_ptr<HashCounter> own_counter;
  WorkerCommandReceiver receiver;
  std::shared_ptr<FoundShareSender> found_share_sender;
  std::shared_ptr<HashCounter> hash_counter;
  NonceSpaceExhausted nonce_space_exhausted;
  std::shared_ptr<GpuFleet> fleet;  // may be null
  Backoff backoff = kGpuBatchBackoff;
  Backoff rebuild_backoff = kGpuRebuildBackoff;
  std::shared_ptr<GpuGiveUps> give_ups;  // null: the thread keeps its own
  std::chrono::steady_clock::duration steady_mining = kGpuSteadyMining;
  std::optional<devices::GpuBackend> backend;  // empty when unknown
  // The clock `steady_mining` is measured on.
  std::function<std::chrono::steady_clock::time_point()> steady_now =
      &std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration give_up_settle = kGpuGiveUpSettle;
};
using GpuWorkerBody = std::function<Status(GpuWorkerBundle)>;

// A running watchdog task; `cancel` asks it to stop without waiting.
struct WatchdogHandle {
  std::function<void()> cancel;
};
struct MinerLines;
struct WatchdogInputs {
  std::shared_ptr<HashCounter> hash_counter;
  std::shared_ptr<WorkerRegistry> worker_registry;
  std::shared_ptr<api::ApiState> api_state;
  std::shared_ptr<FoundShareSender> found_shares = nullptr;  // may be null
  std::shared_ptr<MinerLines> miner_lines = nullptr;         // may be null
};
using WatchdogStarter = std::function<WatchdogHandle(const WatchdogInputs&)>;

// Takes the next GPU ready report within the limit it is given. Tests pass
// their own to decide when the limit has passed, so that a worker thread
// slowed by load cannot miss it.
using ReadyReceive =
    std::function<RecvResult<bool>(Receiver<bool>&, std::chrono::steady_clock::duration)>;

struct MinerConfig {
  Algorithm algorithm = Algorithm::Memhash;
  // The entries of the enabled plug-ins, in load order, and the thread body that
  // drives one; without both no GPU thread starts.
  std::vector<GpuEntry> gpu_specs;
  GpuWorkerBody gpu_worker_body;
  std::size_t cpu_worker_count = 0;  // capstash fallback; 0 = processors this process may use
  std::shared_ptr<api::ApiState> api_state;
  WatchdogStarter start_watchdog;             // may be empty
  NonceSpaceExhausted nonce_space_exhausted;  // may be empty
  // Takes the finds the miner's close leaves unsent (`FoundShareSender`);
  // may be empty.
  std::function<void(pow::MiningBlock)> undelivered_blocks;
  GpuWorkersGaveUp all_gpu_workers_gave_up;  // may be empty
  Backoff gpu_batch_backoff = kGpuBatchBackoff;
  Backoff gpu_rebuild_backoff = kGpuRebuildBackoff;
  std::shared_ptr<GpuGiveUps> gpu_give_ups;  // null: each GPU thread keeps its own
  std::chrono::steady_clock::duration gpu_steady_mining = kGpuSteadyMining;
  std::chrono::steady_clock::duration gpu_give_up_settle = kGpuGiveUpSettle;
  std::chrono::steady_clock::duration gpu_ready_timeout = std::chrono::seconds(300);
  // Takes each ready report, waiting at most `gpu_ready_timeout`; empty:
  // `Receiver::receive_for`.
  ReadyReceive gpu_ready_receive;
  // Workers still running this long after Close are reported and left behind,
  // so a hung back end cannot hang a reconnect or the shutdown.
  std::chrono::steady_clock::duration join_timeout = std::chrono::seconds(30);
};

struct WorkerThread {
  std::thread thread;
  std::future<Status> result;  // an exception in the body is logged and becomes its error
};

// The "Node is not synced" WARN lines of a period: a node out of sync now
// and then is shown each time, one that flips with every template counted.
inline constexpr std::size_t kNotSyncedLinesPerPeriod = 5;
inline constexpr std::string_view kNotSynced = "Node is not synced";  // the count's head

// The miner's own lines a node can repeat, shared with its watchdog, which
// writes their counts once due; the miner's close writes the rest.
// Thread-safe.
struct MinerLines {
  // What they are timed on; set before the first block.
  std::shared_ptr<LoopClock> clock = steady_loop_clock();
  log::RepeatedLine not_synced{log::kRepeatPeriod, kNotSyncedLinesPerPeriod};

  // The counts held back that are due, or (`all`) every one.
  void write_held(bool all);
};

class Miner {
 public:
  Miner() = default;
  Miner(Miner&&) = default;
  Miner& operator=(Miner&&) = delete;
  ~Miner();

  std::vector<WorkerThread> worker_threads;
  CommandPublisher command_cell;
  std::shared_ptr<FoundShareSender> found_share_sender;
  std::shared_ptr<HashCounter> hash_counter;
  std::shared_ptr<WorkerRegistry> worker_registry;
  std::shared_ptr<std::atomic<std::uint64_t>> job_counter;
  std::shared_ptr<GpuFleet> gpu_fleet;  // null without GPU threads
  std::optional<WatchdogHandle> watchdog_handle;
  std::shared_ptr<api::ApiState> api_state;
  std::uint64_t ready_workers = 0;
  bool node_synced = true;
  // Null once moved from.
  std::shared_ptr<MinerLines> lines = std::make_shared<MinerLines>();

  Algorithm algorithm = Algorithm::Memhash;
  WatchdogStarter start_watchdog;
  std::chrono::steady_clock::duration join_timeout{};

 private:
  friend void close_miner(Miner miner);
  void close();
  bool closed_ = false;
};

Miner create_miner(Sender<pow::MiningBlock> found_share_sender, MinerConfig config);

// Returns when every worker has ended or the join time limit has passed.
void close_miner(Miner miner);

// Worker threads that close_miner has left running in this process so far. A
// left-behind GPU worker may still be inside plug-in code, so while this is
// above 0 no back-end library may be unloaded. Thread-safe.
std::size_t threads_left_behind();

}  // namespace drovik::miner
