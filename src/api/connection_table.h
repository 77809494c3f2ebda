// The monitoring API's open connections, per peer and in all, for the
// connection limits and the graceful stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace drovik::api {

// `Connection` has a `key` (the peer, as `peer_key` names it) comparable with
// ==. A connection that waits for a request head can give its slot up to a
// newcomer: the one that has waited longest, first. Thread-safe.
template <typename Connection>
class ConnectionTable {
 public:
  ConnectionTable(std::size_t max_connections, std::size_t max_per_peer)
      : max_connections_(max_connections), max_per_peer_(max_per_peer) {}

  // Admits `c` (waiting for its first head), or nothing when every slot it
  // could take is busy. A connection whose slot it took comes back in
  // `evicted`, to be closed.
  bool admit(const std::shared_ptr<Connection>& c, std::shared_ptr<Connection>& evicted) {
    std::lock_guard lock(mutex_);
    std::size_t same_peer = 0;
    for (const Entry& e : live_) same_peer += e.connection->key == c->key ? 1 : 0;
    const bool peer_full = same_peer >= max_per_peer_;
    if (peer_full || live_.size() >= max_connections_) {
      auto victim = live_.end();
      for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (it->yielding_since == 0 || (peer_full && !(it->connection->key == c->key))) continue;
        if (victim == live_.end() || it->yielding_since < victim->yielding_since) victim = it;
      }
      if (victim == live_.end()) return false;
      evicted = std::move(victim->connection);
      live_.erase(victim);
    }
    live_.push_back(Entry{c, ++sequence_});
    return true;
  }

  // `c` waits for a request head (true; a wait begun earlier keeps its
  // place), or works on a request.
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
  };
  const std::size_t max_connections_;
  const std::size_t max_per_peer_;
  std::mutex mutex_;
  std::vector<Entry> live_;  // at most `max_connections_`
  std::uint64_t sequence_ = 0;
};

}  // namespace drovik::api
