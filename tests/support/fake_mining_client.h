// A scripted MiningClient for the client loop's tests: each connection turn
// follows one `FakeTurn` (connect error, the outcome of each operation, a
// listen that waits until cancelled, a job for the miner). Records what
// happened so tests can check the order of events.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/mining_client.h"
#include "common/channel.h"
#include "log/task_failure.h"
#include "miner/intake.h"
#include "miner/miner.h"

namespace drovik::testing {

struct FakeTurn {
  std::optional<Error> connect_error;
  Status register_result;
  Status sync_result;
  enum class Listen { Succeed, Fail, UntilCancelled } listen = Listen::Succeed;
  Error listen_error{"stream closed"};
  // Thrown by the operation instead of its outcome.
  std::exception_ptr sync_throws;
  std::exception_ptr listen_throws;
  // Set: a task beside the operations ("Share submission for worker w")
  // throws an exception of this text once `listen` waits, reported as a
  // real task's failure is.
  std::optional<std::string> task_failure;
  std::optional<pow::MiningBlock> job;  // handed to the miner by startup_sync
};

// What the fake saw, shared by every client it builds. Thread-safe.
class FakeClientLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The found-share receiver of the latest client (moved out).
  std::optional<Receiver<pow::MiningBlock>> take_shares() {
    std::lock_guard lock(mutex_);
    auto r = std::move(shares_);
    shares_.reset();
    return r;
  }
  void set_shares(Receiver<pow::MiningBlock> r) {
    std::lock_guard lock(mutex_);
    shares_.emplace(std::move(r));
  }
  std::atomic<int> connects{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<Receiver<pow::MiningBlock>> shares_;
};

class FakeMiningClient final : public client::MiningClient {
 public:
  FakeMiningClient(FakeTurn turn, std::shared_ptr<FakeClientLog> log)
      : turn_(std::move(turn)), log_(std::move(log)) {
    auto [s, r] = make_channel<pow::MiningBlock>(100);
    own_sender_ = std::move(s);
    log_->set_shares(std::move(r));
  }
  ~FakeMiningClient() override {
    // The loop closes the miner (joins its workers) before dropping the client.
    log_->add(miner_counter_.expired() ? "client dropped after the miner"
                                       : "client dropped before the miner");
  }

  boost::asio::awaitable<Status> register_client() override {
    log_->add("register");
    co_return turn_.register_result;
  }
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override {
    log_->add("startup_sync");
    if (turn_.sync_throws) std::rethrow_exception(turn_.sync_throws);
    miner_counter_ = miner.hash_counter;
    if (turn_.job) {
      if (Status s = miner::process_block(miner, *turn_.job); !s) co_return s;
    }
    co_return turn_.sync_result;
  }
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override {
    (void)miner;
    log_->add("listen");
    if (turn_.listen_throws) std::rethrow_exception(turn_.listen_throws);
    switch (turn_.listen) {
      case FakeTurn::Listen::Succeed:
        co_return ok_status();
      case FakeTurn::Listen::Fail:
        co_return turn_.listen_error;
      case FakeTurn::Listen::UntilCancelled:
        break;
    }
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor);
    forever.expires_after(std::chrono::hours(1));
    if (turn_.task_failure) {
      log::ReportFailure("drovik::client", "Share submission for worker w", task_fault())(
          std::make_exception_ptr(std::runtime_error(*turn_.task_failure)));
    }
    auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    log_->add(ec ? "listen cancelled" : "listen timed out");
    co_return make_error("cancelled");
  }
  Sender<pow::MiningBlock> submit_sender() override { return own_sender_; }

 private:
  FakeTurn turn_;
  std::shared_ptr<FakeClientLog> log_;
  Sender<pow::MiningBlock> own_sender_;
  std::weak_ptr<miner::HashCounter> miner_counter_;
};

// A connect function for the loop: the next scripted turn (the last one
// repeats).
class FakeConnector {
 public:
  FakeConnector(std::vector<FakeTurn> turns, std::shared_ptr<FakeClientLog> log)
      : turns_(turns.begin(), turns.end()), log_(std::move(log)) {}

  boost::asio::awaitable<Expected<std::unique_ptr<client::MiningClient>>> connect() {
    FakeTurn turn;
    {
      std::lock_guard lock(mutex_);
      turn = turns_.front();
      if (turns_.size() > 1) turns_.pop_front();
    }
    ++log_->connects;
    log_->add("connect");
    if (turn.connect_error) co_return *turn.connect_error;
    co_return std::unique_ptr<client::MiningClient>(
        std::make_unique<FakeMiningClient>(std::move(turn), log_));
  }

 private:
  std::mutex mutex_;
  std::deque<FakeTurn> turns_;
  std::shared_ptr<FakeClientLog> log_;
};

}  // namespace drovik::testing
