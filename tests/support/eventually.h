// Waits on a condition another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "support/patience.h"

namespace drovik::testing {

// Polls `done` until it holds; false only when `limit` (a hang) passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace drovik::testing
