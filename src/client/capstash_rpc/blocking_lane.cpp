#include "client/capstash_rpc/blocking_lane.h"

#include <system_error>
#include <thread>

#include "log/task_failure.h"

namespace drovik::capstash {

BlockingLane::BlockingLane() = default;

Expected<std::unique_ptr<BlockingLane>> BlockingLane::create() {
  std::unique_ptr<BlockingLane> lane(new BlockingLane());
  auto [sender, receiver] = make_channel<std::function<void()>>(0);
  lane->jobs_ = std::move(sender);
  try {
    lane->thread_ = std::thread([receiver = std::move(receiver)]() mutable {
      while (auto job = receiver.receive()) {
        // A call that throws drops its result sender: its caller sees the
        // lane's "no result" and the lane serves the next call.
        try {
          (*job)();
        } catch (...) {
          log::report_task_failure("drovik::client::capstash_rpc", "CapStash node request",
                                   std::current_exception());
        }
      }
    });
  } catch (const std::system_error& e) {
    return make_error("failed to start the node request thread: {}", e.what());
  }
  return lane;
}

BlockingLane::~BlockingLane() {
  abort_->store(true);
  jobs_.close();
  if (!thread_.joinable()) return;
  // The last owner may go with what a call held, on this very thread: it
  // cannot wait for itself, and ends once that call is over.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace drovik::capstash
