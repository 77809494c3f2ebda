// One thread of its own on which blocking calls run one after another, so a
// coroutine can await a blocking call without holding a run-time thread.
//
// Calls run in the order they were handed in. The lane's owner shares the
// abort flag with whatever the calls block in (the HTTP client); the
// destructor raises it, lets the queued calls end and joins the thread, which
// takes about a second at most. The run time's end aborts the calls still
// running the same way. `run` may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "common/outside_calls.h"
#include "common/status.h"

namespace drovik::capstash {

class BlockingLane {
 public:
  static Expected<std::unique_ptr<BlockingLane>> create();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  const std::shared_ptr<std::atomic<bool>>& abort_flag() const { return abort_; }

  // The call's result; nullopt when the lane closed before the call ran or
  // the call threw (logged at ERROR).
  // Cancelling the awaiting coroutine does not stop a call already running:
  // its result is dropped.
  template <typename T>
  boost::asio::awaitable<std::optional<T>> run(std::function<T()> call) {
    auto [sender, receiver] = make_channel<T>(1);
    // Counted from now until the result is posted, so the run time outlives
    // it: a call handed in just before a stop, but not yet begun on the lane's
    // thread, still ends before the run time goes, and with it the awaiting
    // task. The run time's end aborts it rather than wait out the node's
    // time limit: a stop gave it its time for an answer already.
    auto counted = std::make_shared<CountedCall>(abort_);
    jobs_.send([call = std::move(call), sender = std::move(sender),
                counted = std::move(counted)]() mutable {
      sender.try_send(call());
      counted.reset();
    });
    co_return co_await receiver.async_receive();
  }

 private:
  BlockingLane();

  // One call as the run time counts it: cancelling it raises the lane's
  // abort flag, for good.
  class CountedCall {
   public:
    explicit CountedCall(const std::shared_ptr<std::atomic<bool>>& abort)
        : id_(OutsideCalls::process().begin_cancellable(
              [weak = std::weak_ptr<std::atomic<bool>>(abort)] {
                if (const auto flag = weak.lock()) flag->store(true);
              })) {}
    ~CountedCall() { OutsideCalls::process().end_cancellable(id_); }
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;

   private:
    std::uint64_t id_;
  };

  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  Sender<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace drovik::capstash
