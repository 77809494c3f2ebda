// The async run time: one multi-threaded io_context run by a pool of threads.
// Every task of the program runs on it, apart from the dedicated worker and
// stratum IO threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/status.h"

namespace drovik::startup {

// Longer than any node transport's own limit (15 s).
inline constexpr std::chrono::milliseconds kOutsideCallLimit{20'000};

class Runtime {
 public:
  // Starts `threads` threads (at least 2; one per logical processor plus one
  // when 0). Fails when the threads cannot be started. Outside calls (see
  // common/outside_calls.h) get `outside_call_limit` to end when it goes.
  static Expected<std::unique_ptr<Runtime>> create(
      unsigned threads = 0, std::chrono::milliseconds outside_call_limit = kOutsideCallLimit);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Ends the outside calls, stops the io_context (tasks still pending are
  // dropped) and joins the threads. An outside call still running after the
  // limit could post into the destroyed context: then it logs an ERROR and
  // ends the process with exit code 1, destroying nothing.
  ~Runtime();

  boost::asio::io_context& context() { return context_; }

  // Runs `task` on the run time and blocks the calling thread until it ends.
  // An exception escaping the task becomes an error.
  Status block_on(boost::asio::awaitable<Status> task);

 private:
  explicit Runtime(std::chrono::milliseconds outside_call_limit)
      : outside_call_limit_(outside_call_limit), work_(boost::asio::make_work_guard(context_)) {}

  std::chrono::milliseconds outside_call_limit_;

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace drovik::startup
