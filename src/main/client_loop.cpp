#include "main/client_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/dispatch.h"
#include "client/pending_blocks.h"
#include "common/as_tuple.h"
#include "common/loop_clock.h"
#include "common/task_fault.h"
#include "log/console.h"
#include "log/log.h"
#include "main/ctrl_c.h"
#include "main/log_target.h"
#include "miner/watchdog.h"
#include "platform/thread.h"
#include "pow/algorithm.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What one turn owns. Kept outside the turn's coroutine so that a turn
// dropped by shutdown still closes its miner before its client goes.
struct TurnState {
  std::unique_ptr<client::MiningClient> client;
  std::optional<miner::Miner> miner;
  // Set when the turn ended because no GPU worker was left mining: the wait
  // the devices are due before the next turn.
  std::optional<std::chrono::milliseconds> gpu_pause;
  // Set when the turn ended on a failed task of the client: that task has
  // written the failure's ERROR line, so the loop does not write it again.
  bool task_failed = false;

  void finish() {
    if (miner) {
      miner::close_miner(std::move(*miner));
      miner.reset();
    }
    client.reset();
  }
};

class BenchmarkWindow {
 public:
  BenchmarkWindow(std::atomic<bool>& flag, const std::function<void(bool)>& changed)
      : flag_(flag), changed_(changed) {
    flag_.exchange(true);
    if (changed_) changed_(true);
  }
  ~BenchmarkWindow() {
    flag_.exchange(false);
    if (changed_) changed_(false);
  }
  BenchmarkWindow(const BenchmarkWindow&) = delete;
  BenchmarkWindow& operator=(const BenchmarkWindow&) = delete;

 private:
  std::atomic<bool>& flag_;
  const std::function<void(bool)>& changed_;
};

asio::awaitable<void> wait_for(Notify::Wait& wait) {
  co_await wait.wait();
}

// A worker's request to end the turn, from its thread; the first reason
// wins, the longest pause asked for stays.
class TurnEnd {
 public:
  void request(std::string reason, std::optional<std::chrono::milliseconds> pause = {}) {
    {
      std::lock_guard lock(mutex_);
      if (!reason_) reason_ = std::move(reason);
      if (pause && (!pause_ || *pause > *pause_)) pause_ = pause;
    }
    notify_.notify_all();
  }
  Notify::Wait begin_wait() { return notify_.begin_wait(); }
  std::string reason() {
    std::lock_guard lock(mutex_);
    return reason_.value_or("");
  }
  std::optional<std::chrono::milliseconds> pause() {
    std::lock_guard lock(mutex_);
    return pause_;
  }

 private:
  Notify notify_;
  std::mutex mutex_;
  std::optional<std::string> reason_;
  std::optional<std::chrono::milliseconds> pause_;
};

// The client's operations in their order; a worker's request ends `listen`.
// Their exceptions become their errors inside each race, which would hold
// them back otherwise (`||` waits for the first success).
asio::awaitable<Status> session_steps(TurnState& turn, TurnEnd& turn_end,
                                      Notify::Wait& turn_end_wait) {
  Status step = co_await turn.client->register_client();
  if (step) step = co_await turn.client->startup_sync(*turn.miner);
  if (step) {
    auto listened = co_await (caught(turn.client->listen(*turn.miner)) || wait_for(turn_end_wait));
    step = listened.index() == 0 ? std::get<0>(std::move(listened)) : Error{turn_end.reason()};
  }
  co_return step;
}

asio::awaitable<Status> connection_turn(const ClientLoopConfig& config, TurnState& turn) {
  // A GPU worker that used up its job's nonce space ends the session: the
  // next connection brings a new extranonce and so a fresh space. A GPU
  // worker that gives up is built again by the miner while the others mine
  // on; only when none is left mining does the session end, so that the next
  // turn starts every device afresh.
  const auto turn_end = std::make_shared<TurnEnd>();
  auto turn_end_wait = turn_end->begin_wait();
  auto connected = co_await config.connect(*config.options, config.template_counter);
  if (!connected) co_return std::move(connected).error();
  turn.client = std::move(*connected);
  {
    // While GPU workers are made and start, to the end of the ready wait,
    // whatever ends it; a turn without them (CPU workers) has no such wait.
    std::optional<BenchmarkWindow> window;
    if (config.gpu_specs && config.gpu_worker_body)
      window.emplace(*config.benchmark_flag, config.benchmark_changed);
    miner::MinerConfig miner_config;
    if (config.gpu_specs) miner_config.gpu_specs = config.gpu_specs();
    if (miner_config.gpu_specs.empty()) window.reset();
    miner_config.gpu_worker_body = config.gpu_worker_body;
    auto sender = turn.client->submit_sender();
    miner_config.algorithm = config.algorithm.value_or(pow::current_algorithm());
    miner_config.cpu_worker_count =
        config.cpu_workers != 0 ? config.cpu_workers : usable_cpu_count();
    miner_config.api_state = config.api_state;
    miner_config.start_watchdog = config.start_watchdog;
    miner_config.gpu_ready_timeout = config.gpu_ready_timeout;
    miner_config.gpu_batch_backoff = config.gpu_batch_backoff;
    miner_config.gpu_rebuild_backoff = config.gpu_rebuild_backoff;
    miner_config.gpu_give_ups = config.gpu_give_ups;
    miner_config.gpu_give_up_settle = config.gpu_give_up_settle;
    miner_config.undelivered_blocks = turn.client->undelivered_blocks();
    miner_config.nonce_space_exhausted = [turn_end] {
      turn_end->request("The job's nonce space is used up; reconnecting for a new extranonce");
    };
    miner_config.all_gpu_workers_gave_up = [turn_end](std::string_view label,
                                                      std::string_view reason,
                                                      std::chrono::milliseconds pause) {
      turn_end->request(
          fmt::format("GPU {} gave up ({}) and no GPU worker is left mining; reconnecting", label,
                      reason),
          pause);
      return true;
    };
    turn.miner.emplace(miner::create_miner(std::move(sender), std::move(miner_config)));
  }

  if (turn.miner->ready_workers == 0) {
    turn.finish();
    co_return make_error("No usable mining workers initialized; not subscribing to pool or node");
  }
  // A task the client runs beside its operations that fails ends the turn
  // wherever the operations are.
  const auto fault = turn.client->task_fault();
  auto fault_wait = fault->begin_wait();  // begun before the failure is read
  bool ended_by_task = fault->failure().has_value();
  Status step = ok_status();
  if (!ended_by_task) {
    auto raced =
        co_await (caught(session_steps(turn, *turn_end, turn_end_wait)) || wait_for(fault_wait));
    if (raced.index() == 0) {
      step = std::get<0>(std::move(raced));
    } else {
      ended_by_task = true;
    }
  }
  // A step that failed beside a failed task mostly failed of it (the task's
  // connection or channel went with it): the task's failure is the turn's.
  if (ended_by_task || (!step && fault->failure())) {
    step = Error{*fault->failure()};
    turn.task_failed = true;
  }
  turn.finish();
  turn.gpu_pause = turn_end->pause();  // also a give-up while the miner closed
  co_return step;
}

// The names of the submissions under way, for one line.
std::string named_blocks(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i != 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kShown) text += fmt::format(" and {} more", names.size() - kShown);
  return text;
}

// The run stops: submissions under way, and blocks due to go again while a
// submit task has more to send, are named and get `grace` for the node's
// answers; then the store closes, giving up what has not reached the node,
// and the submit tasks get a moment to give up what they hold.
asio::awaitable<void> settle_found_blocks(client::PendingBlocks& pending,
                                          std::chrono::steady_clock::duration grace,
                                          std::chrono::steady_clock::duration tasks_end) {
  const auto executor = co_await asio::this_coro::executor;
  auto answers = pending.begin_answers_wait();  // begun before the store is read
  if (pending.awaiting_answers()) {
    const auto under_way = pending.under_way();
    const std::string named =
        under_way.empty() ? std::string("the blocks under way") : named_blocks(under_way);
    log::info(kLogTarget, "Waiting up to {:g} s for the node's answer to {}",
              std::chrono::duration<double>(grace).count(), named);
    asio::steady_timer timer(executor);
    timer.expires_after(grace);
    co_await (timer.async_wait(kTuple) || wait_for(answers));
  }
  auto tasks = pending.begin_tasks_wait();  // begun before the close wakes them
  pending.close(steady_loop_clock()->now());
  if (pending.submit_tasks() != 0) {
    asio::steady_timer timer(executor);
    timer.expires_after(tasks_end);
    co_await (timer.async_wait(kTuple) || wait_for(tasks));
  }
}

asio::awaitable<void> client_loop(ClientLoopConfig config) {
  if (!config.pending_blocks) config.pending_blocks = std::make_shared<client::PendingBlocks>();
  if (!config.connect) {
    // A client that must end the run asks through the shutdown signal. A
    // node's blocks that got no answer outlive the session that found them.
    config.connect = [shutdown = config.shutdown, pending = config.pending_blocks](
                         const cli::CliOptions& options, client::JobNumber counter) {
      client::DispatchHooks hooks;
      hooks.shutdown = shutdown;
      hooks.pending_blocks = pending;
      return client::connect_mining_client(options, std::move(counter), std::move(hooks));
    };
  }
  if (!config.benchmark_flag) config.benchmark_flag = &benchmark_in_progress();
  if (!config.gpu_give_ups) config.gpu_give_ups = std::make_shared<miner::GpuGiveUps>();
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = config.shutdown->shutdown_waiter();  // begun before the flag is read
    if (config.shutdown->is_shutting_down()) break;

    TurnState turn;
    auto raced = co_await (caught(connection_turn(config, turn)) || wait_for(waiter));
    // A dropped turn leaves its miner and client here: miner first.
    turn.finish();
    if (raced.index() == 1 || config.shutdown->is_shutting_down()) break;

    const Status& result = std::get<0>(raced);
    if (result) {
      log::info(kLogTarget, "Client closed gracefully");
    } else if (!turn.task_failed) {
      log::error(kLogTarget, "Client closed with error: {}", log::error_text(result.error()));
    }
    // Devices that all failed are due their pause, pool connection included.
    const std::chrono::steady_clock::duration wait =
        turn.gpu_pause ? *turn.gpu_pause : config.reconnect_wait;
    log::info(kLogTarget, "Client connection closed, attempting to reconnect after {} sec.",
              std::chrono::duration<double>(wait).count());

    // A shutdown during the wait ends the loop at once.
    auto wait_waiter = config.shutdown->shutdown_waiter();
    if (config.shutdown->is_shutting_down()) break;
    asio::steady_timer timer(executor);
    timer.expires_after(wait);
    co_await (timer.async_wait(kTuple) || wait_for(wait_waiter));
  }
  co_await settle_found_blocks(*config.pending_blocks, config.answer_grace,
                               config.submit_tasks_end);
}

}  // namespace

std::size_t usable_cpu_count() {
  return platform::usable_cpu_count();
}

asio::awaitable<void> run_client_loop(ClientLoopConfig config) {
  // The loop and every session it runs share one strand: the run time has
  // several threads, and a session's coroutines, timers, channel operations
  // and parallel groups must never complete on two of them at once. The
  // clients' own tasks take strands of this strand. The loop ends through
  // the shutdown signal, so no cancellation has to cross onto the strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = client_loop(std::move(config));
  co_await asio::co_spawn(
      strand, std::move(loop),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace drovik::startup
