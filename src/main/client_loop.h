// The client loop: one connection turn after another (a client from session
// dispatch, a fresh miner with its workers, register, first job, listen),
// each raced against the shutdown notification, 10 seconds apart, until
// shutdown. A turn ends with an error when an operation fails or throws, logged
// before the reconnect, or when a task of the client fails (`task_fault`),
// whose own ERROR line is the failure's one line. A turn that ended because
// every GPU worker gave up is followed by the pause its devices are due
// instead (10 seconds, doubling up to 5 minutes while they keep failing).
//
// Runs on a strand of the caller's executor, and so does every session it
// starts. Building and closing the miner block that strand (worker starts,
// the GPU ready wait, joins); tasks off the session (the API server, the
// watchdog, the Ctrl-C watcher) keep running on the run time's other threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/state.h"
#include "cli/options.h"
#include "client/mining_client.h"
#include "client/pending_blocks.h"
#include "common/shutdown.h"
#include "miner/miner.h"
#include "pow/algorithm.h"

namespace drovik::startup {

// Logical processors this process may use, at least 1.
std::size_t usable_cpu_count();

using ConnectClient =
    std::function<boost::asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>>(
        const cli::CliOptions&, std::shared_ptr<std::atomic<std::uint16_t>>)>;
using GpuSpecsForTurn = std::function<std::vector<miner::GpuEntry>()>;

struct ClientLoopConfig {
  const cli::CliOptions* options = nullptr;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<api::ApiState> api_state;
  std::shared_ptr<std::atomic<std::uint16_t>> template_counter;
  ConnectClient connect;      // empty: session dispatch
  GpuSpecsForTurn gpu_specs;  // empty: none
  miner::GpuWorkerBody gpu_worker_body;
  miner::WatchdogStarter start_watchdog;
  std::optional<pow::Algorithm> algorithm;      // empty: the process-wide selected one
  std::size_t cpu_workers = 0;                  // capstash fallback; 0: usable_cpu_count()
  std::atomic<bool>* benchmark_flag = nullptr;  // null: the process-wide flag
  std::function<void(bool)> benchmark_changed;  // tests: told of every change
  // The wait between turns (the message always says 10), the GPU ready
  // time-out, the pauses after failed GPU batches and before a GPU worker
  // that gave up is built again; tests shorten them.
  std::chrono::steady_clock::duration reconnect_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration gpu_ready_timeout = std::chrono::seconds(300);
  miner::Backoff gpu_batch_backoff = miner::kGpuBatchBackoff;
  miner::Backoff gpu_rebuild_backoff = miner::kGpuRebuildBackoff;
  // How long a GPU that gave up waits for the turn's end before its line.
  std::chrono::steady_clock::duration gpu_give_up_settle = miner::kGpuGiveUpSettle;
  // The devices' give-ups, kept across turns; empty: the loop keeps its own.
  std::shared_ptr<miner::GpuGiveUps> gpu_give_ups;
  // A node's found blocks that have not reached it, kept across turns and
  // handed to every client session dispatch builds; empty: the loop keeps
  // its own.
  std::shared_ptr<client::PendingBlocks> pending_blocks;
  // At the stop, how long submissions still under way wait for the node's
  // answer, and how long the submit tasks then have to give up the rest.
  std::chrono::steady_clock::duration answer_grace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration submit_tasks_end = std::chrono::seconds(2);
};

// Returns once shutdown has begun, the last turn's miner is closed (its
// workers joined) and its client dropped, and the node's found blocks are
// settled: the submissions still under way are named in one line and get
// `answer_grace` for the node's answer; then whatever has not reached the
// node is given up, each block with its line.
boost::asio::awaitable<void> run_client_loop(ClientLoopConfig config);

}  // namespace drovik::startup
