// What Linux shows of the threads of this process, for tests that wait until
// a worker thread has parked (on the command cell, on a full channel) rather
// than sleeping for a while and hoping it has.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drovik::miner::test {

struct ThreadLook {
  bool sleeping = false;    // waiting on something (state S)
  std::uint64_t parks = 0;  // times it has gone to sleep of its own accord
};

// Nothing once the thread has ended.
inline std::optional<ThreadLook> look_at_thread(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
  ThreadLook look;
  look.sleeping = text[name_end + 2] == 'S';
  std::ifstream status(dir + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) look.parks = std::stoull(line.substr(key.size()));
  }
  return look;
}

inline std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return ids;
}

// Whether every thread of `tids` sleeps and none has woken since the last
// call with the same `seen` (a brief wait on a lock does not count as parked).
inline bool all_parked(const std::vector<pid_t>& tids, std::vector<std::uint64_t>& seen) {
  std::vector<std::uint64_t> now;
  bool sleeping = true;
  for (const pid_t tid : tids) {
    const auto look = look_at_thread(tid);
    if (!look) return false;
    sleeping = sleeping && look->sleeping;
    now.push_back(look->parks);
  }
  const bool steady = sleeping && now == seen;
  seen = std::move(now);
  return steady;
}

}  // namespace drovik::miner::test
