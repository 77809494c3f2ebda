// Hash counters shared by the workers of one miner and read by the watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "devices/gpu_backend.h"

namespace drovik::miner {

using HashCounter = std::atomic<std::uint64_t>;

// Each worker's own counter under its label; entries are never removed.
// `failed` holds the labels of GPU workers that gave up and have not mined
// since: the status shows them failed at 0 H/s. `backends` holds the kind of
// back end of GPU workers whose plug-in is known.
struct WorkerRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<HashCounter>> counters;
  std::set<std::string> failed;
  std::map<std::string, devices::GpuBackend> backends;

  // Replaces an entry already under `label`; an empty `backend` is unknown.
  void insert(const std::string& label, std::shared_ptr<HashCounter> counter,
              std::optional<devices::GpuBackend> backend = std::nullopt) {
    std::lock_guard lock(mutex);
    counters[label] = std::move(counter);
    if (backend) {
      backends[label] = *backend;
    } else {
      backends.erase(label);
    }
  }
  void set_failed(const std::string& label, bool is_failed) {
    std::lock_guard lock(mutex);
    if (is_failed) {
      failed.insert(label);
    } else {
      failed.erase(label);
    }
  }
  bool is_failed(const std::string& label) {
    std::lock_guard lock(mutex);
    return failed.contains(label);
  }
};

}  // namespace drovik::miner
