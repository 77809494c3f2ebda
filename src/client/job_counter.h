// The one 16-bit job counter shared by every node client of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace drovik::client {

using JobCounter = std::shared_ptr<std::atomic<std::uint16_t>>;

// Advances the counter through 0..9999; safe from any thread.
inline void advance_job_counter(std::atomic<std::uint16_t>& counter) {
  auto old = counter.load();
  while (!counter.compare_exchange_weak(
      old, static_cast<std::uint16_t>(static_cast<std::uint16_t>(old + 1) % 10000))) {
  }
}

}  // namespace drovik::client
