// The real program under load: drovik mining capstash on its CPU workers
// against the fake pool at thousands of shares a second, and against a pool
// that refuses the worker, each ended by one Ctrl+C.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/thread.h"
#include "support/drovik_binary.h"
#include "support/fake_pool.h"
#include "support/run_time.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// About 2,000 shares a second on a current machine: 2^-18 for 8 processors,
// halved with every halving of the processors the program may use.
double flood_difficulty() {
  const int halvings = static_cast<int>(std::round(std::log2(8.0 / platform::usable_cpu_count())));
  return std::ldexp(1.0, -18 - std::max(0, halvings));
}
const double kFloodDifficulty = flood_difficulty();
// A share every few seconds.
const double kCalmDifficulty = std::ldexp(1.0, -8);

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::string log_text(const std::filesystem::path& log) {
  return testing::strip_styles(testing::file_text(log));
}

// drovik mining capstash against `pool`, its output written to `log`,
// optionally held to one processor.
Expected<platform::ChildProcess> start_drovik(const test::FakePool& pool,
                                              const std::filesystem::path& log, bool one_cpu) {
  platform::SpawnOptions options;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"NO_COLOR", "1"}};
  std::vector<std::string> args = {
      "--algo", "capstash", "--url",    "stratum+tcp://" + pool.host_port(),
      "--user", "cap:addr", "--worker", "rig1"};
  if (!one_cpu)
    return testing::spawn_logged(testing::drovik_binary(), args, log, std::move(options));
  // exec keeps the pid drovik's (taskset execs it in turn).
  args.insert(args.begin(),
              {"-c", std::to_string(testing::first_usable_cpu()), testing::drovik_binary()});
  return testing::spawn_logged("taskset", args, log, std::move(options));
}

// drovik started against `pool` (all processors) and past its authorize
// request; nullopt, with the failure recorded, otherwise.
std::optional<platform::ChildProcess> start_authorized(const test::FakePool& pool,
                                                       const std::filesystem::path& log) {
  auto child = start_drovik(pool, log, false);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return std::nullopt;
  }
  if (!pool.wait_until([&] { return !pool.requests("mining.authorize").empty(); },
                       testing::kPatience)) {
    ADD_FAILURE() << "no authorize request\n" << log_text(log);
    return std::nullopt;
  }
  return std::move(*child);
}

// One Ctrl+C, then the end the program must reach: exit code 0, no signal, no
// sanitizer report.
void interrupt_and_expect_clean_end(platform::ChildProcess& child,
                                    const std::filesystem::path& log) {
  ::kill(child.id(), SIGINT);
  auto status = child.wait();
  ASSERT_TRUE(status) << status.error().message;
  const std::string output = log_text(log);
  const std::string tail = output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
  EXPECT_FALSE(status->signal) << "killed by signal " << status->signal.value_or(0) << "\n" << tail;
  EXPECT_EQ(0, status->code.value_or(-1)) << tail;
  for (const std::string_view report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(std::string::npos, output.find(report)) << tail;
  }
}

// Every share the pool has taken so far is answered and shown by drovik as
// accepted, none twice and none invalid.
void expect_every_share_answered(const test::FakePool& pool, const std::filesystem::path& log) {
  const auto taken = pool.shares();
  // Waits while drovik makes progress: a dead or stuck program stops it (no
  // line for as long as only a hang takes).
  std::size_t shown = 0;
  (void)testing::eventually_progressing(
      [&] {
        shown = count_of(log_text(log), " Accepted ");
        return shown >= taken.valid;
      },
      [&] { return shown; }, testing::kPatience, 100ms);
  EXPECT_GE(shown, taken.valid) << "shares the pool answered but drovik never showed";
  EXPECT_EQ(0u, taken.invalid);
  EXPECT_EQ(0u, taken.duplicate);
  const std::string output = log_text(log);
  EXPECT_EQ(0u, count_of(output, " Not answered ")) << "a share waited a minute for its answer";
  EXPECT_EQ(0u, count_of(output, " Rejected "));
}

struct FloodCase {
  const char* name;
  // Before the flood, for `calm_for`; the drop comes without a new job.
  double start_difficulty;
  std::chrono::seconds calm_for;
};

void PrintTo(const FloodCase& c, std::ostream* out) {
  *out << c.name;
}

// The pool's script: authorize (refused when `refuse`), the difficulty and
// one CapStash job, its shares checked at that difficulty.
void script_capstash_pool(test::FakePool& pool, double difficulty, bool refuse = false) {
  test::CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'd')};
  test::FakePoolScript script;
  script.authorize_result = !refuse;
  // A refusal arrives with work too, as some pools send it.
  script.after_authorize = {test::FakePool::difficulty_line(difficulty),
                            pool.capstash_notify_line(job)};
  pool.set_script(script);
  pool.register_capstash(job);
  pool.set_capstash_check_difficulty(difficulty);
}

class StratumFlood : public ::testing::TestWithParam<FloodCase> {};

// 20 s of flood from the first job, or from a difficulty drop.
TEST_P(StratumFlood, EveryShareIsAnsweredOnceAndCtrlCEndsTheRunCleanly) {
  const FloodCase& c = GetParam();
  test::FakePool pool;
  script_capstash_pool(pool, c.start_difficulty);

  testing::TempDir dir;
  const auto log = dir / "drovik.log";
  auto child = start_authorized(pool, log);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(c.calm_for);
  if (c.start_difficulty != kFloodDifficulty) {
    // The lower target holds every share of the higher one too.
    pool.set_capstash_difficulty(kFloodDifficulty);
  }
  const auto flood_start = Clock::now();
  const auto before = pool.shares().valid;
  std::this_thread::sleep_for(20s - c.calm_for);
  pool.wait_while_mining([&] { return pool.shares().valid > before; });
  const auto flood_shares = pool.shares().valid - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  RecordProperty("shares_per_second", std::to_string(flood_shares / seconds));
  std::printf("flood: %.0f shares/s over %.1f s\n", flood_shares / seconds, seconds);

  expect_every_share_answered(pool, log);
  EXPECT_GT(flood_shares, 0u) << log_text(log);
  interrupt_and_expect_clean_end(*child, log);
  EXPECT_EQ(1u, pool.connection_count()) << "the session ended under the flood";
  // Shares found while Ctrl-C closes the session are dropped quietly.
  EXPECT_EQ(0u, count_of(log_text(log), "Failed to send share")) << log_text(log);
}

INSTANTIATE_TEST_SUITE_P(Capstash, StratumFlood,
                         ::testing::Values(FloodCase{"FromTheFirstJob", kFloodDifficulty, 0s},
                                           FloodCase{"AfterADifficultyDrop", kCalmDifficulty, 4s}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pool that refuses the worker: drovik on one CPU goes through several
// refuse and reconnect cycles (10 s apart) and still ends cleanly.
TEST(StratumRefusedWorker, ReconnectCyclesOnOneCpuEndCleanlyOnCtrlC) {
  test::FakePool pool;
  script_capstash_pool(pool, kCalmDifficulty, /*refuse=*/true);

  testing::TempDir dir;
  const auto log = dir / "drovik.log";
  auto child = start_drovik(pool, log, true);
  ASSERT_TRUE(child) << child.error().message;
  constexpr std::size_t kConnections = 4;  // three reconnects
  const bool cycled =
      pool.wait_until([&] { return pool.connection_count() >= kConnections; }, testing::kPatience);
  // Into the fourth session's refusal.
  pool.wait_until([&] { return pool.requests("mining.authorize").size() >= kConnections; });
  std::this_thread::sleep_for(200ms);
  interrupt_and_expect_clean_end(*child, log);
  const std::string output = log_text(log);
  ASSERT_TRUE(cycled) << output;
  EXPECT_GE(count_of(output, "Stratum authorize request refused for worker rig1"), kConnections - 1)
      << output;
  EXPECT_GE(count_of(output, "attempting to reconnect after 10 sec."), kConnections - 1) << output;
  EXPECT_EQ(0u, pool.shares().invalid);
}

}  // namespace
}  // namespace drovik
