// The progress of the last few jobs a worker switched away from or finished,
// so that a job handed over again (a dev-fee round ending, the start-up
// re-send) resumes where it was left instead of sending its shares again.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "miner/work_state.h"

namespace drovik::miner {

template <typename Progress>
class PastJobs {
 public:
  // A dev-fee round and the start-up re-send need only one or two.
  static constexpr std::size_t kKept = 8;

  struct Entry {
    WorkIdentity identity;
    Progress progress{};
    bool finished = false;  // solved or used up: stays finished
  };

  void remember(WorkIdentity identity, Progress progress, bool finished) {
    if (entries_.size() == kKept) entries_.pop_front();
    entries_.push_back({std::move(identity), std::move(progress), finished});
  }

  // Removes and gives back what is kept for `identity`.
  std::optional<Entry> take(const WorkIdentity& identity) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->identity != identity) continue;
      Entry entry = std::move(*it);
      entries_.erase(it);
      return entry;
    }
    return std::nullopt;
  }

 private:
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace drovik::miner
