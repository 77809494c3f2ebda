// A run time of its own threads for client tests, as the program runs its
// sessions: several threads run one io_context, and a session's work goes to
// one strand of it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/status.h"
#include "support/eventually.h"
#include "support/patience.h"

namespace drovik::testing {

class RunTime {
 public:
  explicit RunTime(unsigned threads = 1)
      : context_(static_cast<int>(threads)),
        guard_(boost::asio::make_work_guard(context_)),
        strand_(boost::asio::make_strand(context_.get_executor())) {
    running_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        context_.run();
        if (--running_ == 0) finished_.set_value();
      });
    }
  }
  ~RunTime() {
    guard_.reset();
    // Everything must wind down by itself; stop only to fail, not to hang.
    if (finished_future_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "run time still busy at the end of the test";
      context_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  // The session's strand.
  boost::asio::any_io_executor executor() { return strand_; }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(strand_, wrap(std::move(task)), boost::asio::use_future);
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return std::move(*future.get());
  }

 private:
  // use_future needs a default-constructible result.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::atomic<unsigned> running_{0};
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  std::vector<std::thread> threads_;
};

// A session's listen (or any task) running on the run time's strand until it
// ends by itself or `stop` cancels it.
class Listening {
 public:
  Listening(RunTime& runtime, boost::asio::awaitable<Status> task) : executor_(runtime.executor()) {
    boost::asio::co_spawn(executor_, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              signal_->slot(), [done = done_](std::exception_ptr, Status status) {
                                done->set_value(std::move(status));
                              }));
  }
  // A failed assertion leaves early: the task must not outlive the client.
  ~Listening() {
    if (!stopped_) (void)stop();
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // Whether the task has ended by itself within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }

  // Cancels the task unless it has ended; how it ended.
  Status stop() {
    stopped_ = true;
    if (!ended_within(std::chrono::milliseconds(0))) {
      boost::asio::post(executor_, [signal = signal_] {
        signal->emit(boost::asio::cancellation_type::terminal);
      });
    }
    EXPECT_EQ(std::future_status::ready, future_.wait_for(kPatience));
    return future_.get();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<std::promise<Status>> done_ = std::make_shared<std::promise<Status>>();
  std::future<Status> future_ = done_->get_future();
  bool stopped_ = false;
};

}  // namespace drovik::testing
