// The monitoring API's open connections, per peer and in all, for the
// connection limits and the graceful stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace drovik::api {

// `Connection` has a `key` (the peer, as `peer_key` names it) comparable with
// ==. A connection that waits for (the rest of) a request can give its slot
// up to a newcomer: the one that has waited longest, first. Thread-safe.
template <typename Connection>
class ConnectionTable {
 public:
  // `reserved` slots beyond `max_connections` are for trusted newcomers only.
  ConnectionTable(std::size_t max_connections, std::size_t max_per_peer, std::size_t reserved = 0)
      : max_connections_(max_connections), max_per_peer_(max_per_peer), reserved_(reserved) {}

  // Admits `c` (waiting for its first head), or nothing when every slot it
  // could take is busy. A connection whose slot it took comes back in
  // `evicted`, to be closed. A `trusted` newcomer may also take a reserved
  // slot, or a waiting connection's in one, and is not held to the per-peer
  // limit, whose address others may share; nobody else touches those slots.
  bool admit(const std::shared_ptr<Connection>& c, std::shared_ptr<Connection>& evicted,
             bool trusted = false) {
    std::lock_guard lock(mutex_);
    std::size_t same_peer = 0;
    std::size_t in_reserve = 0;
    for (const Entry& e : live_) {
      in_reserve += e.reserved ? 1 : 0;
      same_peer += !e.reserved && e.connection->key == c->key ? 1 : 0;
    }
    const bool peer_full = !trusted && same_peer >= max_per_peer_;
    const bool table_full = live_.size() - in_reserve >= max_connections_;
    bool reserved = false;
    if (trusted && table_full && in_reserve < reserved_) {
      reserved = true;
    } else if (peer_full || table_full) {
      auto victim = live_.end();
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->yielding_since == 0 || (!trusted && it->reserved) ||
            (peer_full && !(it->connection->key == c->key))) {
          continue;
        }
        if (victim == live_.end() || it->yielding_since < victim->yielding_since) victim = it;
      }
      if (victim == live_.end()) return false;
      reserved = victim->reserved;
      evicted = std::move(victim->connection);
      live_.erase(victim);
    }
    live_.push_back(Entry{c, ++sequence_, reserved});
    return true;
  }

  // `c` waits for a request, or for the rest of one (true; a wait begun
  // earlier keeps its place), or works on a whole request.
  void yielding(const Connection* c, bool yes) {
    std::lock_guard lock(mutex_);
    for (Entry& e : live_) {
      if (e.connection.get() != c) continue;
      if (!yes) {
        e.yielding_since = 0;
      } else if (e.yielding_since == 0) {
        e.yielding_since = ++sequence_;
      }
    }
  }

  void remove(const Connection* c) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [c](const Entry& e) { return e.connection.get() == c; });
  }

  std::vector<std::shared_ptr<Connection>> live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> now;
    for (const Entry& e : live_) now.push_back(e.connection);
    return now;
  }

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::uint64_t yielding_since = 0;  // 0: busy with a request; else its order
    bool reserved = false;             // in one of the slots beyond `max_connections_`
  };
  const std::size_t max_connections_;
  const std::size_t max_per_peer_;
  const std::size_t reserved_;
  std::mutex mutex_;
  std::vector<Entry> live_;  // at most `max_connections_` + `reserved_`
  std::uint64_t sequence_ = 0;
};

// Keys seen lately: at most `max_keys`, each for `keep` after it was last
// seen; the longest unseen makes room for a new one. Thread-safe.
template <typename Key>
class RecentKeys {
 public:
  using Clock = std::chrono::steady_clock;
  RecentKeys(std::size_t max_keys, Clock::duration keep) : max_keys_(max_keys), keep_(keep) {}

  void seen(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [k, at] : seen_) {
      if (k == key) {
        at = now;
        return;
      }
    }
    if (max_keys_ == 0) return;
    if (seen_.size() >= max_keys_) {
      seen_.erase(std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
    seen_.emplace_back(key, now);
  }

  bool recent(const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (const auto& [k, at] : seen_)
      if (k == key) return now - at < keep_;
    return false;
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return seen_.empty();
  }

 private:
  const std::size_t max_keys_;
  const Clock::duration keep_;
  std::mutex mutex_;
  std::vector<std::pair<Key, Clock::time_point>> seen_;
};

}  // namespace drovik::api
