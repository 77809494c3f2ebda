// Drives a dev fee wrapper's `listen` on simulated time for tests: a miner
// whose jobs are recorded, a parked ManualLoopClock, and `listen` spawned on
// a test-owned io_context with a cancellation signal, as the client loop
// runs it. Single-threaded: everything runs on the calling thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/devfee.h"
#include "client/mining_client.h"
#include "common/loop_clock.h"
#include "miner/miner.h"
#include "support/capture_console.h"
#include "support/eventually.h"
#include "support/run_task.h"

namespace drovik::testing {

class DevfeeSessionDriver {
 public:
  using Describe = std::function<std::string(const pow::MiningBlock&)>;

  explicit DevfeeSessionDriver(boost::asio::io_context& io, Describe describe)
      : io_(io), describe_(std::move(describe)) {
    miner::MinerConfig config;
    config.start_watchdog = [](const miner::WatchdogInputs&) { return miner::WatchdogHandle{}; };
    miner_.emplace(miner::create_miner(make_channel<pow::MiningBlock>(1).first, std::move(config)));
    receiver_.emplace(miner_->command_cell.new_receiver());
    receiver_->check();  // the initial Pause
  }
  ~DevfeeSessionDriver() { stop(); }

  std::shared_ptr<ManualLoopClock> clock = std::make_shared<ManualLoopClock>();
  miner::Miner& miner() { return *miner_; }

  // `register_client` and `startup_sync` of `client`, then `listen`.
  void start(client::MiningClient& client, LoopClock::Instant built_at) {
    auto registered = run_task(io_, client.register_client());
    ASSERT_TRUE(registered && *registered);
    auto synced = run_task(io_, client.startup_sync(*miner_));
    ASSERT_TRUE(synced && *synced) << (synced ? synced->error().message : "timed out");
    listen(client, built_at);
  }

  // Starts `listen` of `client`; the driver measures times from `built_at`.
  void listen(client::MiningClient& client, LoopClock::Instant built_at) {
    built_at_ = built_at;
    ended_ = false;
    result_.reset();
    signal_ = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(io_, client.listen(*miner_),
                          boost::asio::bind_cancellation_slot(
                              signal_->slot(), [this](std::exception_ptr e, Status s) {
                                ended_ = true;
                                if (!e) result_ = std::move(s);
                              }));
    EXPECT_TRUE(wait_turn());
  }

  // Cancels a running `listen` and waits until it has ended, as the client
  // loop does before it drops the client.
  void stop() {
    if (!signal_) return;
    if (!ended_) {
      signal_->emit(boost::asio::cancellation_type::terminal);
      run_until([&] { return ended_; });
      EXPECT_TRUE(ended_);
    }
    signal_.reset();
  }

  bool ended() const { return ended_; }
  const std::optional<Status>& result() const { return result_; }

  // Runs until `listen` is parked in its pause again (or has ended).
  bool wait_turn() {
    return run_until([&] { return ended_ || clock->sleepers() == 1; });
  }

  // One wake-up after moving simulated time to `at` from the building time.
  void turn_at(std::chrono::milliseconds at) {
    const auto target = built_at_ + at;
    ASSERT_GE(target, clock->now());
    clock->advance(target - clock->now());
    ASSERT_TRUE(wait_turn());
  }

  // Wake-ups `step` apart until `done` holds: the wait's length is turns,
  // which a loaded machine takes slowly. False when a turn hung for the
  // tests' patience, or simulated time ran `within` on without `done`.
  bool turns_until(const std::function<bool()>& done, LoopClock::Duration step,
                   LoopClock::Duration within = std::chrono::hours(1)) {
    bool turned = true;
    (void)eventually_progressing(
        [&] {
          if (done() || ended_) return true;
          clock->advance(step);
          turned = wait_turn();
          if (!turned) return true;
          io_.restart();
          io_.run_for(std::chrono::milliseconds(1));  // lets a node's answers in
          collect_jobs();
          return false;
        },
        [&] { return static_cast<std::uint64_t>(clock->now().time_since_epoch().count()); },
        static_cast<std::uint64_t>(within.count()), kPatience, std::chrono::milliseconds(0));
    return turned && done();
  }

  // Runs the io_context until `cond` holds; false only when a hang ran out
  // the tests' patience.
  bool run_until(const std::function<bool()>& cond) {
    return eventually(
        [&] {
          io_.restart();
          io_.run_for(std::chrono::milliseconds(1));
          collect_jobs();
          return cond();
        },
        kPatience, std::chrono::milliseconds(0));
  }

  // Every job the miner was given, as `describe` names it, or "pause".
  const std::vector<std::string>& jobs() {
    collect_jobs();
    return jobs_;
  }
  std::string last_job() {
    collect_jobs();
    return jobs_.empty() ? "" : jobs_.back();
  }

  int banners(std::string_view which) const {
    const std::string out = console_.out();
    int n = 0;
    for (auto at = out.find(which); at != std::string::npos; at = out.find(which, at + 1)) ++n;
    return n;
  }

 private:
  void collect_jobs() {
    for (;;) {
      auto got = receiver_->check();
      if (got.status != miner::WorkerCommandReceiver::CheckStatus::Command) return;
      if (auto* work = std::get_if<miner::NewWork>(&*got.command)) {
        jobs_.push_back(describe_(*work->state->block));
      } else if (std::holds_alternative<miner::Pause>(*got.command)) {
        jobs_.push_back("pause");
      }
    }
  }

  boost::asio::io_context& io_;
  Describe describe_;
  CaptureConsole console_{false};
  std::optional<miner::Miner> miner_;
  std::optional<miner::WorkerCommandReceiver> receiver_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  LoopClock::Instant built_at_;
  bool ended_ = false;
  std::optional<Status> result_;
  std::vector<std::string> jobs_;
};

// A plan with these dev fee addresses; the node fee is `solo` when above 0.
inline client::DevfeePlan devfee_plan(std::vector<std::string> addresses, float percent = 1.0f,
                                      float solo = 0.0f) {
  client::DevfeePlan plan;
  plan.devfee_percent = percent;
  plan.devfee_solo_percent = solo;
  plan.devfee_addresses = std::move(addresses);
  plan.devfee_worker = "w";
  return plan;
}

inline constexpr std::string_view kDevfeeStartText = "Devfee Start";
inline constexpr std::string_view kDevfeeStopText = "Devfee Stop";

}  // namespace drovik::testing
