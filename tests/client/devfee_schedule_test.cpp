/*
 * Checks the credit rule that decides when mining switches to the dev fee and back. Credit is
 * counted in seconds: user time adds the fee fraction, dev fee time takes off the rest. Simulation
 * drives a DevfeeSchedule as the mining loop would, ticking first, then asking whether a switch is
 * due and recording it. Other tests set the fields directly to hit exact limits, and the last two
 * hand a schedule from turn to turn through DevfeeSchedules.
 */
#include "client/devfee_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace drovik::client {
namespace {

using namespace std::chrono_literals;

// Well above zero, so tests can step back before the start without a negative time.
const DevfeeInstant kT0{std::chrono::hours(1000)};

struct Window {
  double begin;  // seconds since kT0
  double end;
  double credit_at_begin;
  double credit_at_end;
};

// The stratum loop's use of the rule, one pass every 5 ms, switches that
// complete at once, and a dev fee share `share_after` into every window.
struct Simulation {
  DevfeeSchedule schedule;
  bool on_devfee = false;
  // Zero means a share has been found as soon as a window opens, so credit and the minimum length
  // alone end it.
  DevfeeDuration share_after = 0ms;
  std::vector<Window> windows;
  double devfee_seconds = 0;

  explicit Simulation(float percent) : schedule(percent, kT0) {}

  // until itself is not passed, so time up to it must be ticked separately, as the reconnect test
  // does.
  void run(DevfeeInstant from, DevfeeInstant until) {
    for (DevfeeInstant now = from; now < until; now += 5ms) pass(now);
  }

  void pass(DevfeeInstant now) {
    // Must come before any switch: the time since the last tick belongs to the side that was
    // active during it.
    schedule.tick(on_devfee, now);
    double t = devfee_elapsed_seconds(kT0, now);
    if (!on_devfee && schedule.devfee_due(now)) {
      schedule.record_switch(on_devfee, true, now);
      // The end stays 0 until the window closes, and its time joins devfee_seconds only then.
      windows.push_back({t, 0, schedule.credit, 0});
    } else if (on_devfee &&
               schedule.stratum_window_may_end(now, now - schedule.switched_at >= share_after)) {
      schedule.record_switch(on_devfee, false, now);
      windows.back().end = t;
      windows.back().credit_at_end = schedule.credit;
      devfee_seconds += t - windows.back().begin;
    }
  }
};

TEST(DevfeeSchedule, OnePercentOverALongRun) {
  Simulation sim(1.0f);
  sim.run(kT0, kT0 + 10000s);
  ASSERT_GE(sim.windows.size(), 5u);
  const Window& first = sim.windows[0];
  EXPECT_DOUBLE_EQ(first.begin, 180.0);
  EXPECT_NEAR(first.credit_at_begin, 1.8, 1e-6);
  EXPECT_NEAR(first.end, 195.0, 1e-9);  // no earlier than 15 s
  EXPECT_NEAR(first.credit_at_end, -13.05, 1e-6);
  EXPECT_NEAR(sim.windows[1].begin - first.end, 2805.0, 0.01);
  for (std::size_t i = 2; i < sim.windows.size(); ++i) {
    EXPECT_NEAR(sim.windows[i - 1].end - sim.windows[i - 1].begin, 15.155, 0.006) << i;
    EXPECT_NEAR(sim.windows[i].begin - sim.windows[i - 1].end, 1500.3, 0.1) << i;
  }
}

TEST(DevfeeSchedule, FeeFraction) {
  struct Case {
    float percent;
    double fraction;
  };
  // The fraction is capped at 0.99 and is zero for a negative percent.
  for (Case c : {Case{1.0f, 0.01}, Case{2.5f, 0.025}, Case{99.5f, 0.99}, Case{0.0f, 0.0},
                 Case{-3.0f, 0.0}}) {
    EXPECT_NEAR(devfee_fee_fraction(c.percent), c.fraction, 1e-9) << c.percent;
  }
}

TEST(DevfeeSchedule, ExactBoundaries) {
  DevfeeSchedule s(1.0f, kT0);
  EXPECT_FALSE(s.devfee_due(kT0 + 180s - 1ns));
  EXPECT_TRUE(s.devfee_due(kT0 + 180s));
  // After the first window the 180 s rule no longer applies; 15 s of credit is what counts, even
  // at the start time.
  s.first_devfee_done = true;
  s.credit = 15.0;
  EXPECT_TRUE(s.devfee_due(kT0));
  s.credit = std::nextafter(15.0, 0.0);
  EXPECT_FALSE(s.devfee_due(kT0));

  bool on_devfee = false;
  s.record_switch(on_devfee, true, kT0);
  EXPECT_TRUE(on_devfee);
  // Returning to the user needs both 15 s since the switch and no credit left; the two are tested
  // one at a time.
  s.credit = 0.0;
  EXPECT_TRUE(s.user_due(kT0 + 15s));
  EXPECT_FALSE(s.user_due(kT0 + 15s - 1ns));
  s.credit = 1e-9;
  EXPECT_FALSE(s.user_due(kT0 + 15s));
  // The clock going backwards reads as no time passed.
  EXPECT_FALSE(s.user_due(kT0 - 20s));
}

TEST(DevfeeSchedule, TickAtTheSameInstantOnlyMovesLastTick) {
  DevfeeSchedule s(10.0f, kT0);
  s.tick(false, kT0 + 10s);
  EXPECT_NEAR(s.credit, 1.0, 1e-12);
  s.tick(false, kT0 + 10s);
  EXPECT_NEAR(s.credit, 1.0, 1e-12);
  s.tick(true, kT0 + 11s);
  EXPECT_NEAR(s.credit, 1.0 - 0.9, 1e-12);
  // Credit stays, but last_tick moves back, so the next interval is counted from the earlier time.
  s.tick(true, kT0 + 5s);  // backwards: no change
  EXPECT_NEAR(s.credit, 0.1, 1e-12);
  EXPECT_EQ(s.last_tick, kT0 + 5s);
}

// 40 s of credit drains at 0.99 per second, so the window runs 40.4 s, well past the 15 s minimum.
TEST(DevfeeSchedule, LargeCreditWindowLastsUntilCreditIsUsed) {
  Simulation sim(1.0f);
  sim.schedule.first_devfee_done = true;
  sim.schedule.credit = 40.0;
  sim.run(kT0, kT0 + 100s);
  ASSERT_FALSE(sim.windows.empty());
  EXPECT_NEAR(sim.windows[0].end - sim.windows[0].begin, 40.0 / 0.99, 0.01);
}

TEST(DevfeeSchedule, WindowWaitsForAShareButNoLongerThanTheLimit) {
  struct Case {
    DevfeeDuration share_after;
    double length;
  };
  // Without a share the window closes at 120 s. The tolerance of 0.006 allows for one 5 ms pass.
  for (Case c : {Case{30s, 30.0}, Case{119s, 119.0}, Case{1000h, 120.0}}) {
    Simulation sim(1.0f);
    sim.share_after = c.share_after;
    sim.run(kT0, kT0 + 400s);
    ASSERT_FALSE(sim.windows.empty());
    EXPECT_NEAR(sim.windows[0].end - sim.windows[0].begin, c.length, 0.006);
    // The credit carries the debt of the longer window.
    EXPECT_NEAR(sim.windows[0].credit_at_end, 1.8 - c.length * 0.99, 0.01);
  }
}

TEST(DevfeeSchedule, ReconnectsKeepTheShareAtThePercent) {
  // Turns of 195 s with 5 s between them; each turn takes the process-wide
  // schedule over and hands it back.
  DevfeeSchedules store;
  double mined = 0, devfee = 0;
  DevfeeInstant now = kT0;
  for (int turn = 0; turn < 1000; ++turn) {
    Simulation sim(1.0f);
    sim.schedule = store.take("memhash", 1.0f, now);
    DevfeeInstant end = now + 195s;
    sim.run(now, end);
    // A window cut off by the end of the turn was not added by pass(), so its time is added here.
    if (sim.on_devfee) sim.devfee_seconds += devfee_elapsed_seconds(sim.schedule.switched_at, end);
    // The last pass lies before end; this tick books the remaining time before the schedule is
    // stored.
    sim.schedule.tick(sim.on_devfee, end);
    store.keep("memhash", sim.schedule, end);
    mined += 195.0;
    devfee += sim.devfee_seconds;
    now = end + 5s;
  }
  EXPECT_NEAR(100.0 * devfee / mined, 1.0, 0.05);
}

// The first wait skips the pause too: 100 s were mined before it, so 80 s remain of the 180, and
// the 1 s of credit is unchanged.
TEST(DevfeeSchedule, PauseBetweenTurnsCountsForNeitherSide) {
  DevfeeSchedules store;
  DevfeeSchedule s = store.take("hoohash", 1.0f, kT0);
  s.tick(false, kT0 + 100s);
  store.keep("hoohash", s, kT0 + 100s);
  DevfeeSchedule resumed = store.take("hoohash", 1.0f, kT0 + 1100s);
  EXPECT_NEAR(resumed.credit, 1.0, 1e-9);
  resumed.tick(false, kT0 + 1100s);
  EXPECT_NEAR(resumed.credit, 1.0, 1e-9);
  EXPECT_FALSE(resumed.devfee_due(kT0 + 1100s + 80s - 1ns));
  EXPECT_TRUE(resumed.devfee_due(kT0 + 1100s + 80s));
  // Other algorithms start afresh.
  EXPECT_EQ(store.take("cryptix", 1.0f, kT0 + 1100s).credit, 0.0);
}

}  // namespace
}  // namespace drovik::client
