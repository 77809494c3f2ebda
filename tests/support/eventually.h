// Waits on a condition another thread makes true.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "support/patience.h"

namespace drovik::testing {

// Polls `done` every `pace` until it holds; false only when `limit` (a hang)
// passed. A look that costs much (a process, a request) asks for a longer
// pace.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

// Polls `done` every `pace` until it holds; false when `progress` (a count
// of work the other side has done: blocks found, lines shown, steps taken,
// simulated nanoseconds passed) stood still for `limit`, or moved on more
// than `budget` from where it stood at the call. For waits whose length is
// work on a loaded machine: a hang shows as no progress, not as a total time,
// and work far past what should have brought `done` (shares never answered,
// windows that never come) ends the wait too.
inline bool eventually_progressing(const std::function<bool()>& done,
                                   const std::function<std::uint64_t()>& progress,
                                   std::uint64_t budget,
                                   std::chrono::milliseconds limit = kPatience,
                                   std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  const std::uint64_t first = progress();
  std::uint64_t last = first;
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (const std::uint64_t now = progress(); now != last) {
      last = now;
      if (now > first && now - first > budget) return done();
      give_up = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pace);
  }
  return true;
}

// The same without a bound on the work.
inline bool eventually_progressing(const std::function<bool()>& done,
                                   const std::function<std::uint64_t()>& progress,
                                   std::chrono::milliseconds limit = kPatience,
                                   std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
  return eventually_progressing(done, progress, UINT64_MAX, limit, pace);
}

}  // namespace drovik::testing
