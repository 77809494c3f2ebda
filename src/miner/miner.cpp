/*
 * Starts a miner's worker threads, tracks which GPU workers still mine, and takes everything down
 * again. Creation gives each worker its own command receiver and counter next to the shared
 * registry, share sender and total counter; GPU workers must then report before it returns, unless
 * a wait runs out or the channel closes. During mining GpuFleet finds the give-up that leaves
 * nobody mining and asks the client loop whether the turn ends. Closing keeps a fixed order: stop
 * request, watchdog, Close command, then joins under one deadline.
 */
#include "miner/miner.h"

#include <algorithm>

#include "log/log.h"
#include "log/task_failure.h"
#include "miner/cpu_worker.h"
#include "miner/log_target.h"
#include "miner/watchdog.h"
#include "platform/thread.h"

namespace drovik::miner {
namespace {

// Counts for the whole process and never goes down, even if a detached thread ends later.
std::atomic<std::size_t> left_behind{0};

// Runs `body` on a new thread and pairs the thread with a future of its result. The future is what
// lets the close wait with a time limit, which std::thread::join cannot do. It is taken before the
// promise moves into the lambda.
template <typename Body>
std::optional<WorkerThread> start_thread(Body body) {
  std::promise<Status> promise;
  WorkerThread worker{{}, promise.get_future()};
  try {
    worker.thread = std::thread([promise = std::move(promise), body = std::move(body)]() mutable {
      Status result;
      // An exception leaving a thread's function would call std::terminate and end the process, so
      // it is turned into an Error here.
      try {
        result = body();
      } catch (...) {
        // Told now, not only when the miner closes and finds the result.
        result =
            Error{log::report_task_failure(kLogTarget, "Worker thread", std::current_exception())};
      }
      promise.set_value(std::move(result));
    });
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "Failed to start a worker thread: {}", e.what());
    return std::nullopt;
  }
  return worker;
}

// Returns how many workers reported success. The timeout applies to each report, not to the whole
// wait: with 300 s and 3 workers that report slowly, this can block for nearly 900 s.
std::uint64_t wait_for_gpu_reports(Receiver<bool>& ready, std::uint64_t expected,
                                   std::chrono::steady_clock::duration timeout,
                                   const ReadyReceive& receive) {
  log::info(kLogTarget, "Waiting for {} GPU workers to initialize", expected);
  std::uint64_t reported = 0, ok = 0, failed = 0;
  const auto timeout_s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  while (reported < expected) {
    auto report = receive ? receive(ready, timeout) : ready.receive_for(timeout);
    if (report.status == RecvStatus::Timeout) {
      log::warn(kLogTarget,
                "Timed out waiting {}s for GPU worker initialization ({} of {} reported). "
                "Starting watchdog only for initialized workers.",
                timeout_s, reported, expected);
      return ok;
    }
    if (report.status == RecvStatus::Closed) {
      log::warn(kLogTarget,
                "GPU worker ready channel closed unexpectedly ({} of {} reported). Starting "
                "watchdog only for initialized workers.",
                reported, expected);
      return ok;
    }
    // Failures count as reported too, so the loop ends once everyone has spoken. Reports false,
    // true, false of 3 expected give ok 2 and failed 1.
    ++reported;
    (*report.item ? failed : ok) += 1;
  }
  if (failed == 0) {
    log::info(kLogTarget,
              "All GPU workers initialized; watchdog will start after first mining job");
  } else if (ok > 0) {
    log::warn(kLogTarget, "{} of {} GPU workers initialized; {} failed during initialization", ok,
              expected, failed);
  } else {
    log::error(kLogTarget,
               "No usable GPU workers initialized; miner will not subscribe to a pool or node");
  }
  return ok;
}

}  // namespace

// With 100 ms and 2000 ms, failures 1 to 6 give 100, 200, 400, 800, 1600 and 2000. The loop stops
// doubling once `max` is reached, so a large count cannot overflow the pause.
std::chrono::milliseconds Backoff::after(int failures) const {
  auto pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

GpuFleet::GpuFleet(std::shared_ptr<WorkerRegistry> registry, std::shared_ptr<api::ApiState> api,
                   GpuWorkersGaveUp none_left)
    : registry_(std::move(registry)), api_(std::move(api)), none_left_(std::move(none_left)) {}

// Must be paired with gave_up: the count is unsigned, and a give-up without a matching call here
// would wrap it below 0.
void GpuFleet::mining(const std::string& label) {
  if (registry_) registry_->set_failed(label, false);
  mining_.fetch_add(1);
}

void GpuFleet::mined(const std::string& label) {
  if (api_) api_->mark_worker(label, false);
}

bool GpuFleet::gave_up(const std::string& label, std::string_view reason,
                       std::chrono::milliseconds pause) {
  if (registry_) registry_->set_failed(label, true);
  if (api_) api_->mark_worker(label, true);
  // fetch_sub returns the count before the subtraction, so of two workers giving up at once one
  // sees 2 and the other 1, and just the latter calls `none_left_`. The failed marks are set
  // first, so they are in place when the callback runs.
  if (mining_.fetch_sub(1) != 1 || !none_left_) return false;
  // Set before the turn is told, so the workers its Close reaches see it.
  turn_end_pause_ms_.store(pause.count());
  if (none_left_(label, reason, pause)) return true;
  turn_end_pause_ms_.store(-1);
  return false;
}

std::optional<std::chrono::milliseconds> GpuFleet::turn_ended() const {
  const std::int64_t ms = turn_end_pause_ms_.load();
  // Only a negative value means the turn goes on; a pause of 0 still counts as an ended turn.
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

int GpuGiveUps::count_give_up(const std::string& device) {
  // Far beyond the count at which the pause stops growing.
  constexpr int kMaxCount = 1000;
  std::lock_guard lock(mutex_);
  auto it = counts_.find(device);
  if (it == counts_.end()) {
    // The map is sorted by label, so a full table drops the first label in that order, not the
    // oldest. A dropped device starts again at 1.
    if (counts_.size() >= kGpuGiveUpsMaxDevices) counts_.erase(counts_.begin());
    it = counts_.emplace(device, 0).first;
  }
  it->second = std::min(it->second + 1, kMaxCount);
  return it->second;
}

void GpuGiveUps::mined_steadily(const std::string& device) {
  std::lock_guard lock(mutex_);
  // Erasing instead of writing 0 also frees the device's place in the table.
  counts_.erase(device);
}

Miner create_miner(Sender<pow::MiningBlock> found_share_sender, MinerConfig config) {
  Miner miner;
  miner.hash_counter = std::make_shared<HashCounter>(0);
  miner.found_share_sender = std::make_shared<FoundShareSender>(std::move(found_share_sender));
  miner.found_share_sender->undelivered = std::move(config.undelivered_blocks);
  miner.worker_registry = std::make_shared<WorkerRegistry>();
  miner.job_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  miner.api_state = config.api_state;
  miner.algorithm = config.algorithm;
  miner.start_watchdog = std::move(config.start_watchdog);
  miner.join_timeout = config.join_timeout;

  // Entries without a thread body count as no GPU: capstash then falls back to CPU workers, other
  // algorithms start no thread.
  const bool gpu = !config.gpu_specs.empty() && config.gpu_worker_body;
  if (gpu) {
    log::debug(kLogTarget, "Found GPU specs, launching GPU threads");
    miner.gpu_fleet = std::make_shared<GpuFleet>(miner.worker_registry, config.api_state,
                                                 std::move(config.all_gpu_workers_gave_up));
    auto [ready_sender, ready_receiver] = make_channel<bool>(0);
    std::uint64_t expected = 0;
    for (auto& gpu_spec : config.gpu_specs) {
      // The values are positional and must follow the field order of GpuWorkerBundle. `steady_now`
      // comes after `backend` and keeps its default, so `give_up_settle` behind it is set by name.
      GpuWorkerBundle bundle{ready_sender,
                             std::move(gpu_spec.spec),
                             miner.worker_registry,
                             std::make_shared<HashCounter>(0),
                             miner.command_cell.new_receiver(),
                             miner.found_share_sender,
                             miner.hash_counter,
                             config.nonce_space_exhausted,
                             miner.gpu_fleet,
                             config.gpu_batch_backoff,
                             config.gpu_rebuild_backoff,
                             config.gpu_give_ups,
                             config.gpu_steady_mining,
                             std::move(gpu_spec.backend)};
      bundle.give_up_settle = config.gpu_give_up_settle;
      auto thread =
          start_thread([body = config.gpu_worker_body, bundle = std::move(bundle)]() mutable {
            return body(std::move(bundle));
          });
      // A thread that did not start will never report, so it must stay out of `expected`.
      if (!thread) continue;
      miner.worker_threads.push_back(std::move(*thread));
      ++expected;
    }
    // Drops this side's sender, leaving those held by the workers, so that the wait can see the
    // channel close if they end without reporting.
    ready_sender.close();
    if (expected > 0) {
      miner.ready_workers = wait_for_gpu_reports(ready_receiver, expected, config.gpu_ready_timeout,
                                                 config.gpu_ready_receive);
    }
  } else if (config.algorithm == Algorithm::Capstash) {
    std::size_t count = config.cpu_worker_count;
    if (count == 0) count = platform::usable_cpu_count();
    log::info(kLogTarget, "Launching {} CPU worker(s) for CapStash fallback", count);
    for (std::size_t i = 0; i < count; ++i) {
      CpuWorkerBundle bundle{miner.worker_registry,
                             std::make_shared<HashCounter>(0),
                             miner.command_cell.new_receiver(),
                             miner.found_share_sender,
                             miner.hash_counter,
                             i,
                             count};
      auto thread = start_thread(
          [bundle = std::move(bundle)]() mutable { return cpu_worker_thread(std::move(bundle)); });
      if (!thread) continue;
      miner.worker_threads.push_back(std::move(*thread));
      // CPU workers send no ready report; a started thread counts as ready.
      ++miner.ready_workers;
    }
  } else {
    log::warn(kLogTarget, "No GPU specs found, skipping GPU thread launch");
  }
  return miner;
}

void MinerLines::write_held(bool all) {
  const auto now = clock->now();
  log::write_held(log::Level::Warn, kLogTarget, kNotSynced,
                  all ? not_synced.drain(now) : not_synced.due(now));
}

Miner::~Miner() {
  close();
}

void Miner::close() {
  // The destructor runs this again after close_miner, and a moved-from miner has null pointers,
  // `lines` among them; both must stop here.
  if (closed_ || !hash_counter) return;  // closed, or moved from
  closed_ = true;
  // Before the line: once it is written, no worker starts another batch.
  if (found_share_sender) found_share_sender->closing.request_stop();
  lines->write_held(true);
  log::info(kLogTarget, "Closing miner");
  if (watchdog_handle) {
    if (watchdog_handle->cancel) watchdog_handle->cancel();
    watchdog_handle.reset();
  }
  if (auto sent = command_cell.publish(Close{}); sent) {
    // Without ready workers a failed send is expected, so below it is a debug line, not a warning.
    log::debug(kLogTarget, "Sent close command to workers");
  } else if (ready_workers > 0) {
    log::warn(kLogTarget, "Failed to send close command: {}", sent.error().message);
  } else {
    log::debug(kLogTarget, "No live worker receiver for close command: {}", sent.error().message);
  }

  // One deadline for all threads: if the first uses up the 30 s, the others are not waited for,
  // but those already finished are still joined.
  const auto deadline = std::chrono::steady_clock::now() + join_timeout;
  for (auto it = worker_threads.rbegin(); it != worker_threads.rend(); ++it) {
    if (it->result.wait_until(deadline) != std::future_status::ready) {
      log::error(kLogTarget, "Worker did not stop within {}s after Close; leaving it behind",
                 std::chrono::duration_cast<std::chrono::seconds>(join_timeout).count());
      it->thread.detach();  // it holds its own references to everything it uses
      left_behind.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Short, because the result is set at the end of the thread's function. Each thread must be
    // joined or detached before the clear below, as destroying a joinable std::thread ends the
    // process.
    it->thread.join();
    try {
      if (auto result = it->result.get(); result) {
        log::debug(kLogTarget, "Worker thread closed successfully");
      } else {
        log::error(kLogTarget, "Error when closing Worker: {}", result.error().message);
      }
    } catch (...) {
      log::error(kLogTarget, "Worker failed to close gracefully");
    }
  }
  worker_threads.clear();
  command_cell.close();
  // Comes after the joins, since a worker may still hand in a find until it ends.
  if (found_share_sender) report_dropped_finds(*found_share_sender);
}

void close_miner(Miner miner) {
  miner.close();
}

std::size_t threads_left_behind() {
  return left_behind.load(std::memory_order_relaxed);
}

}  // namespace drovik::miner
