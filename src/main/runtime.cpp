#include "main/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/outside_calls.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "main/log_target.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace drovik::startup {
namespace {

// A call that outlived the limit may still post into the context or touch
// what its task owns, so nothing may be destroyed: no destructor, static or
// atexit handler runs. exit_process flushes the console streams the log
// writes to and ends by std::_Exit (std::quick_exit would not flush them).
[[noreturn]] void end_with_calls_running(std::chrono::milliseconds limit) {
  log::error(kLogTarget,
             "Node calls still running {:g} s after shutdown began; exiting without them",
             std::chrono::duration<double>(limit).count());
  platform::exit_process(1);
}

// A run-time thread: a handler that throws is told and the thread serves
// on (a run may go on after a throw without a restart).
void serve(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log::report_task_failure(kLogTarget, "A run-time handler", std::current_exception());
    }
  }
}

}  // namespace

Expected<std::unique_ptr<Runtime>> Runtime::create(unsigned threads,
                                                   std::chrono::milliseconds outside_call_limit) {
  // One more than the processors: the root task blocks its thread at times
  // (waiting for GPU workers, joining them) and every other task must keep running.
  if (threads == 0) threads = platform::usable_cpu_count() + 1;
  threads = std::max(threads, 2u);
  std::unique_ptr<Runtime> runtime(new Runtime(outside_call_limit));
  try {
    runtime->threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.emplace_back([ctx = &runtime->context_] { serve(*ctx); });
    }
  } catch (const std::system_error& e) {
    return make_error("{}", e.what());  // the destructor joins what started
  }
  return runtime;
}

Runtime::~Runtime() {
  const auto deadline = std::chrono::steady_clock::now() + outside_call_limit_;
  // A gRPC call ends only once its owner's tasks let go of it, and then
  // posts here: end those calls while the threads still run.
  if (!OutsideCalls::process().cancel_all(outside_call_limit_))
    end_with_calls_running(outside_call_limit_);
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  // A node request still running posts its result here when it ends (within
  // its transport's time limit); the context must still exist then.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!OutsideCalls::process().wait_idle(std::max(left, std::chrono::milliseconds(0))))
    end_with_calls_running(outside_call_limit_);
}

Status Runtime::block_on(boost::asio::awaitable<Status> task) {
  auto result = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
  try {
    return result.get();
  } catch (const std::exception& e) {
    return make_error("{}", e.what());
  } catch (...) {
    return Error{"unknown exception"};
  }
}

}  // namespace drovik::startup
