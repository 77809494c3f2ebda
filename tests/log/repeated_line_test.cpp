#include "log/repeated_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace drovik::log {
namespace {

using namespace std::chrono_literals;

enum class Call { Record, Due, Drain };

// One call at `at` seconds after the start, and the line it asks for: the
// occurrence in full, a summary of `count` with the last detail and span, or
// nothing (count 0, not full).
struct Step {
  int at;
  Call call;
  const char* detail;
  bool full;
  std::uint64_t count;
  const char* last;
  int span;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  std::uint32_t lines_per_period = 1;
};

// Runs a script. With `built`, details are given as functions that count
// how often they are built: once for each summary that shows one, never
// for an occurrence held back or written in full (its caller builds that).
void run_script(const Script& script, int* built) {
  RepeatedLine line(20s, script.lines_per_period);
  const auto start = RepeatedLine::Clock::time_point{} + 1h;
  int summaries = 0;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " s");
    const auto now = start + std::chrono::seconds(step.at);
    RepeatedLine::Verdict verdict;
    switch (step.call) {
      case Call::Record:
        if (built != nullptr) {
          verdict =
              line.record(now, RepeatedLine::Detail([built, detail = std::string(step.detail)] {
                            ++*built;
                            return detail;
                          }));
        } else {
          verdict = line.record(now, step.detail);
        }
        break;
      case Call::Due:
        verdict.summary = line.due(now);
        break;
      case Call::Drain:
        verdict.summary = line.drain(now);
        break;
    }
    EXPECT_EQ(verdict.full, step.full);
    ASSERT_EQ(verdict.summary.has_value(), step.count != 0);
    if (verdict.summary) {
      ++summaries;
      EXPECT_EQ(verdict.summary->count, step.count);
      EXPECT_EQ(verdict.summary->last, step.last);
      EXPECT_EQ(verdict.summary->span, std::chrono::seconds(step.span));
    }
    if (built != nullptr) {
      EXPECT_EQ(*built, summaries);
    }
  }
}

class RepeatedLineScript : public ::testing::TestWithParam<Script> {};

TEST_P(RepeatedLineScript, WritesTheFirstInFullThenOneCountPerPeriod) {
  run_script(GetParam(), nullptr);
}

// A peer can repeat a costly text as fast as a cheap one.
TEST_P(RepeatedLineScript, BuildsADetailOnlyForTheSummaryThatShowsIt) {
  int built = 0;
  run_script(GetParam(), &built);
}

constexpr auto R = Call::Record;
constexpr auto D = Call::Due;
constexpr auto E = Call::Drain;

INSTANTIATE_TEST_SUITE_P(
    Scripts, RepeatedLineScript,
    ::testing::Values(Script{"FirstInFullTheRestCountedInTheNextPeriod",
                             {{0, R, "a", true, 0, "", 0},
                              {0, R, "b", false, 0, "", 0},
                              {5, R, "c", false, 0, "", 0},
                              {19, R, "d", false, 0, "", 0},
                              // The period is over: this one is counted with the three before.
                              {20, R, "e", false, 4, "e", 20},
                              {21, R, "f", false, 0, "", 0},
                              {39, R, "g", false, 0, "", 0},
                              {40, R, "h", false, 3, "h", 20}}},
                      Script{"ABurstThatStopsIsToldOfWhenDue",
                             {{0, R, "a", true, 0, "", 0},
                              {1, R, "b", false, 0, "", 0},
                              {2, R, "c", false, 0, "", 0},
                              {19, D, "", false, 0, "", 0},
                              {25, D, "", false, 2, "c", 25},
                              {30, D, "", false, 0, "", 0},
                              // Within a period of the summary: held back, not in full.
                              {40, R, "d", false, 0, "", 0},
                              {45, D, "", false, 1, "d", 20}}},
                      Script{"AQuietPeriodWritesTheNextInFullAgain",
                             {{0, R, "a", true, 0, "", 0},
                              {20, R, "b", true, 0, "", 0},
                              {100, R, "c", true, 0, "", 0},
                              {101, R, "d", false, 0, "", 0},
                              {500, R, "e", false, 2, "e", 400},
                              {600, R, "f", true, 0, "", 0}}},
                      Script{"DrainTakesWhatIsHeldAtOnce",
                             {{0, E, "", false, 0, "", 0},
                              {0, R, "a", true, 0, "", 0},
                              {0, E, "", false, 0, "", 0},
                              {3, R, "b", false, 0, "", 0},
                              {4, R, "c", false, 0, "", 0},
                              {7, E, "", false, 2, "c", 7},
                              {8, E, "", false, 0, "", 0},
                              {9, R, "d", false, 0, "", 0},
                              {29, R, "e", false, 2, "e", 22}}},
                      Script{"SeveralInFullPerPeriodThenCounted",
                             {{0, R, "a", true, 0, "", 0},
                              {5, R, "b", true, 0, "", 0},
                              {10, R, "c", true, 0, "", 0},
                              {12, R, "d", false, 0, "", 0},
                              // Once one is held back, the rest of the period is counted.
                              {15, R, "e", false, 0, "", 0},
                              {20, R, "f", false, 3, "f", 20},
                              // A summary leaves no line in full in its period.
                              {25, R, "g", false, 0, "", 0},
                              {45, D, "", false, 1, "g", 25},
                              {70, R, "h", true, 0, "", 0},
                              {71, R, "i", true, 0, "", 0},
                              {72, R, "j", true, 0, "", 0},
                              {73, R, "k", false, 0, "", 0},
                              {80, E, "", false, 1, "k", 10}},
                             3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RepeatedLine, CountsEveryOccurrenceFromManyThreads) {
  RepeatedLine line(1h);
  const auto now = RepeatedLine::Clock::time_point{} + 1h;
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        if (line.record(now, "refused").full) ++full;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(full.load(), 1);
  const auto held = line.drain(now);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count, 39'999u);
  EXPECT_EQ(held->last, "refused");
}

}  // namespace
}  // namespace drovik::log
