// Submitted shares awaiting the pool's answer, by request id. Shared between
// the pool session and its connection's IO thread; every call takes the
// map's own lock for its duration only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pow/mining_block.h"

namespace drovik::stratum {

struct PendingShare {
  using TimePoint = std::chrono::steady_clock::time_point;
  // When the IO thread took the share's mining.submit line for writing.
  std::optional<TimePoint> sent_at;
  std::string job_id;
  pow::MiningBlock share;
  TimePoint queued_at{};  // when the submit task made the record

  // Until the line is written the share counts as sent when queued.
  TimePoint sent() const { return sent_at.value_or(queued_at); }
};

class PendingShares {
 public:
  // Each entry holds a copy of its share: a pool that sets a tiny difficulty
  // and answers late or never must not grow the map with the share rate.
  static constexpr std::size_t kMaxEntries = 4096;

  // Records `share` under `id`, replacing an entry already there; false,
  // recording nothing, when `id` is new and the map is full.
  bool insert(std::uint32_t id, PendingShare share) {
    std::lock_guard lock(mutex_);
    if (shares_.size() >= kMaxEntries && !shares_.contains(id)) return false;
    shares_.insert_or_assign(id, std::move(share));
    return true;
  }

  std::optional<PendingShare> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(id);
    if (it == shares_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<PendingShare> take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(id);
    if (it == shares_.end()) return std::nullopt;
    PendingShare share = std::move(it->second);
    shares_.erase(it);
    return share;
  }

  // Sets the send instant of an existing entry; false when there is none.
  bool stamp_sent(std::uint32_t id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(id);
    if (it == shares_.end()) return false;
    it->second.sent_at = at;
    return true;
  }

  // Ids whose share was sent more than `max_age` before `now`, in map order.
  std::vector<std::uint32_t> older_than(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::duration max_age) const {
    std::vector<std::uint32_t> ids;
    std::lock_guard lock(mutex_);
    for (const auto& [id, share] : shares_) {
      const auto sent = share.sent();
      const auto age = sent > now ? std::chrono::steady_clock::duration::zero() : now - sent;
      if (age > max_age) ids.push_back(id);
    }
    return ids;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return shares_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, PendingShare> shares_;
};

}  // namespace drovik::stratum
