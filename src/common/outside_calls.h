// Blocking calls that run on threads of their own and post their result into
// the run time when they end. The run time waits for them after its threads
// have stopped and before its io_context goes, so no result is ever posted
// into a destroyed context (the awaiting task may be gone by then; its frame
// is freed with the context).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace drovik {

class OutsideCalls {
 public:
  static OutsideCalls& process();

  void begin();
  void end();
  // True when no call runs any more; false after `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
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
