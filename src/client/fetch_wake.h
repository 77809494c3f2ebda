// Wakes a polling node session's next template fetch before its interval is
// over. Once the node has taken one of the session's blocks, its template
// builds on that block: the one the workers mine is stale, and each block
// they find on it until the next fetch is wasted.
//
// The submit task calls `request`; the session sleeps through `sleep`. Both
// clients of a dev fee wrapper share one: a block either of them got
// accepted outdates the other's template too. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include "common/loop_clock.h"
#include "common/notify.h"

namespace drovik::client {

class FetchWake {
 public:
  // Asks for a fetch now; a session not asleep fetches at its next pause.
  void request();

  // Sleeps `duration` of `clock`, less when a fetch is asked for; true when
  // one was (the request is then taken). Honours cancellation.
  boost::asio::awaitable<bool> sleep(LoopClock& clock, LoopClock::Duration duration);

 private:
  std::atomic<bool> requested_{false};
  Notify notify_;
};

}  // namespace drovik::client
