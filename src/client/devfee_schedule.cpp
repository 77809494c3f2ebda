/*
 * Keeps the time credit that decides when mining moves between the user and the dev fee. On each
 * pass the caller ticks with the current state, asks whether a window is due or may end, and
 * reports a completed switch through record_switch. Between connections a copy rests in a
 * mutex-guarded map, from which the next connection takes it up again.
 */
#include "client/devfee_schedule.h"

#include <algorithm>

namespace drovik::client {

double devfee_fee_fraction(float percent) {
  double fraction = static_cast<double>(percent) / 100.0;
  // The cap below keeps the payback rate, one minus the fraction, at 0.01 or more, so credit still
  // falls during a window and the window can end.
  if (!(fraction >= 0.0)) return 0.0;  // NaN too
  return std::min(fraction, 0.99);
}

double devfee_elapsed_seconds(DevfeeInstant from, DevfeeInstant to) {
  if (to <= from) return 0.0;
  auto elapsed = to - from;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

namespace {

DevfeeDuration elapsed(DevfeeInstant from, DevfeeInstant to) {
  return to <= from ? DevfeeDuration::zero()
                    : std::chrono::duration_cast<DevfeeDuration>(to - from);
}

}  // namespace

DevfeeSchedule::DevfeeSchedule(float percent, DevfeeInstant now)
    : started_at(now),
      last_tick(now),
      switched_at(now),
      fee_fraction(devfee_fee_fraction(percent)) {}

// At a 2% fee, 750 s of user mining earns 15 s of credit, and a 15 s window pays back 14.7 s.
void DevfeeSchedule::tick(bool on_devfee, DevfeeInstant now) {
  double dt = devfee_elapsed_seconds(last_tick, now);
  last_tick = now;
  if (dt <= 0.0) return;
  if (on_devfee) {
    credit -= dt * (1.0 - fee_fraction);
  } else {
    credit += dt * fee_fraction;
  }
}

// The first window goes by mining time, not credit. At 2%, 180 s has earned only 3.6 s, so a 15 s
// window leaves the credit at -11.1 s, and that debt delays the next window.
bool DevfeeSchedule::devfee_due(DevfeeInstant now) const {
  if (!first_devfee_done && elapsed(started_at, now) >= first_devfee_after) return true;
  return credit >= std::chrono::duration<double>(devfee_window).count();
}

bool DevfeeSchedule::user_due(DevfeeInstant now) const {
  return credit <= 0.0 && elapsed(switched_at, now) >= devfee_window;
}

bool DevfeeSchedule::stratum_window_may_end(DevfeeInstant now, bool devfee_share_submitted) const {
  return user_due(now) && (devfee_share_submitted || elapsed(switched_at, now) >= kShareWaitLimit);
}

// `on_devfee` is the caller's own flag, updated here together with the instant from which user_due
// measures the window.
void DevfeeSchedule::record_switch(bool& on_devfee, bool target, DevfeeInstant now) {
  on_devfee = target;
  if (target) first_devfee_done = true;
  switched_at = now;
}

// Credit and the first-window flag stay as they were. Resetting last_tick keeps the pause out of
// the next tick, and resetting switched_at makes a window count its minimum length from the new
// connection.
void DevfeeSchedule::resume(DevfeeInstant paused_at, DevfeeInstant now) {
  DevfeeDuration gap = elapsed(paused_at, now);
  // Moving the start keeps the first window 180 s of mining away.
  started_at += gap;
  last_tick = now;
  switched_at = now;
}

DevfeeSchedule DevfeeSchedules::take(std::string_view algorithm, float percent, DevfeeInstant now) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(algorithm);
  if (it == kept_.end()) return DevfeeSchedule(percent, now);
  // A copy is handed out and the stored entry stays, so later credit reaches the map only through
  // `keep`.
  DevfeeSchedule schedule = it->second.schedule;
  schedule.resume(it->second.paused_at, now);
  schedule.fee_fraction = devfee_fee_fraction(percent);
  return schedule;
}

void DevfeeSchedules::keep(std::string_view algorithm, const DevfeeSchedule& schedule,
                           DevfeeInstant now) {
  std::lock_guard lock(mutex_);
  kept_.insert_or_assign(std::string(algorithm), Kept{schedule, now});
}

DevfeeSchedules& DevfeeSchedules::process() {
  static DevfeeSchedules schedules;
  return schedules;
}

}  // namespace drovik::client
