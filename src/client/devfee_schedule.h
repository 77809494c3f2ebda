// The dev fee time-credit rule. Mining for the user earns credit at the fee
// fraction, dev fee time pays it back at one minus the fraction; a window
// begins at 15 s of credit (the first one after 180 s of mining) and ends once
// the credit is used up and it has lasted 15 s.
//
// `DevfeeSchedule` is a plain record: every operation takes the current
// instant, so callers (and tests) decide what the clock reads. It belongs to
// one task at a time and has no lock. `DevfeeSchedules` keeps one schedule per
// algorithm for the whole process, so that credit, debt and the first window
// carry over reconnects; it is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace drovik::client {

using DevfeeInstant = std::chrono::steady_clock::time_point;
using DevfeeDuration = std::chrono::nanoseconds;

// percent / 100, kept within [0, 0.99].
double devfee_fee_fraction(float percent);

struct DevfeeSchedule {
  static constexpr DevfeeDuration kFirstDevfeeAfter = std::chrono::seconds(180);
  static constexpr DevfeeDuration kDevfeeWindow = std::chrono::seconds(15);
  // A window that has run this long may end without a dev fee share, so a
  // standby without jobs or with an unreachable difficulty cannot hold the
  // miner; the credit keeps the debt.
  static constexpr DevfeeDuration kShareWaitLimit = std::chrono::seconds(120);

  DevfeeInstant started_at;
  DevfeeInstant last_tick;
  DevfeeInstant switched_at;
  DevfeeDuration first_devfee_after = kFirstDevfeeAfter;
  DevfeeDuration devfee_window = kDevfeeWindow;
  double fee_fraction = 0.0;
  double credit = 0.0;  // seconds; negative while a window ran past its credit
  bool first_devfee_done = false;

  DevfeeSchedule(float percent, DevfeeInstant now);

  // Moves the credit by the time since the previous tick; `on_devfee` is the
  // state before this pass's switch decision.
  void tick(bool on_devfee, DevfeeInstant now);
  // Whether a window should begin (asked while mining for the user).
  bool devfee_due(DevfeeInstant now) const;
  // Whether the window may end (asked during a window).
  bool user_due(DevfeeInstant now) const;
  // The stratum end of a window: `user_due` and either a dev fee share went
  // out during it or it has lasted `kShareWaitLimit`.
  bool stratum_window_may_end(DevfeeInstant now, bool devfee_share_submitted) const;
  // A completed switch to the dev fee (`target` true) or back to the user.
  void record_switch(bool& on_devfee, bool target, DevfeeInstant now);
  // A new connection takes the schedule over at `now` after a pause that
  // began at `paused_at`: the pause counts for neither side.
  void resume(DevfeeInstant paused_at, DevfeeInstant now);
};

// Elapsed seconds from `from` to `to`, zero when `to` lies before `from`.
double devfee_elapsed_seconds(DevfeeInstant from, DevfeeInstant to);

class DevfeeSchedules {
 public:
  // The algorithm's schedule resumed at `now`, or a new one; `percent` is
  // the fee of this connection (pool and node fees may differ).
  DevfeeSchedule take(std::string_view algorithm, float percent, DevfeeInstant now);
  // Stores the schedule when its connection ends at `now`.
  void keep(std::string_view algorithm, const DevfeeSchedule& schedule, DevfeeInstant now);

  static DevfeeSchedules& process();

 private:
  struct Kept {
    DevfeeSchedule schedule;
    DevfeeInstant paused_at;
  };
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace drovik::client
