#include "main/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/outside_calls.h"
#include "platform/thread.h"

namespace drovik::startup {
namespace {

// Longer than any node transport's own limit (15 s).
constexpr std::chrono::milliseconds kOutsideCallLimit{20'000};

}  // namespace

Expected<std::unique_ptr<Runtime>> Runtime::create(unsigned threads) {
  // One more than the processors: the root task blocks its thread at times
  // (waiting for GPU workers, joining them) and every other task must keep running.
  if (threads == 0) threads = platform::usable_cpu_count() + 1;
  threads = std::max(threads, 2u);
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    runtime->threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      runtime->threads_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    return make_error("{}", e.what());  // the destructor joins what started
  }
  return runtime;
}

Runtime::~Runtime() {
  const auto deadline = std::chrono::steady_clock::now() + kOutsideCallLimit;
  // A gRPC call ends only once its owner's tasks let go of it, and then
  // posts here: end those calls while the threads still run.
  OutsideCalls::process().cancel_all(kOutsideCallLimit);
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
  // A node request still running posts its result here when it ends (within
  // its transport's time limit); the context must still exist then.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  OutsideCalls::process().wait_idle(std::max(left, std::chrono::milliseconds(0)));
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
