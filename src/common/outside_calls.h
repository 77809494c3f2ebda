// Calls that end on threads of their own and post their result into the run
// time when they end. The run time waits for them before its io_context goes,
// so no result is ever posted into a destroyed context:
// - blocking calls (`begin`/`end`) are waited for after its threads have
//   stopped (the awaiting task may be gone by then; its frame is freed with
//   the context); a thread that posts into the run time counts as one until
//   it has let go of every copy of the run time's executor, since its
//   handler may run, and the run time end, before that;
// - calls that can be cancelled (`begin_cancellable`) are cancelled and
//   waited for while its threads still run, since what ends them (the
//   owner's release of the call, the posted end) runs there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace drovik {

class OutsideCalls {
 public:
  // The process's one record; it lives until the process ends.
  static OutsideCalls& process();

  void begin();
  void end();
  // True when no call runs any more; false after `limit`.
  bool wait_idle(std::chrono::milliseconds limit);
  // Whether a `wait_idle` waits for a call to end right now (tests watch it).
  bool idle_awaited();

  // `cancel` asks the call to end soon; it may run on any thread, also just
  // after the call ended (so it holds the call weakly).
  std::uint64_t begin_cancellable(std::function<void()> cancel);
  void end_cancellable(std::uint64_t id);
  // Cancels every cancellable call and waits until none is left; false
  // after `limit`.
  bool cancel_all(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t idle_waiters_ = 0;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> cancellable_;
};

// Counts one call for as long as it lives.
class OutsideCall {
 public:
  OutsideCall() { OutsideCalls::process().begin(); }
  ~OutsideCall() { OutsideCalls::process().end(); }
  OutsideCall(const OutsideCall&) = delete;
  OutsideCall& operator=(const OutsideCall&) = delete;
};

}  // namespace drovik
