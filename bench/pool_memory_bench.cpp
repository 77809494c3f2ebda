// The real program's memory under a share flood: drovik mining capstash on its
// CPU workers against the fake pool on 127.0.0.1, one run per case, each
// ended by one Ctrl+C.
//
// - NeverAnswers: difficulty 1e-7 on two processors, the pool reads every
//   share and answers none, for 130 s (past the two-minute limit on
//   unanswered shares). Peak resident size goal: under 100 MB.
// - AnswersLate: the same flood, every share answered DROVIK_LATE_MS late
//   (50,000 when unset), for DROVIK_LATE_SECONDS (300 when unset). A few
//   seconds late, answers come a little slower than shares are found.
// - AnswersOneInTen: the same flood, only every tenth share answered, for
//   DROVIK_ONE_IN_TEN_SECONDS (150 when unset).
// - LongFlood: every share answered at once, on every processor, at
//   DROVIK_FLOOD_DIFFICULTY (about 2,000 shares a second when unset) for
//   DROVIK_FLOOD_SECONDS (600 when unset).
//
// Each run prints the resident size every 10 s, then the program's lines by
// kind (lines that differ only in their numbers are one kind), with the
// count of each. The counters: peak_rss_mb (VmHWM), the shares the pool read
// per second, the connections the program made, the lines it wrote and its
// accepted shares. DROVIK_BENCH_PROGRAM names another build of
// the program (the one the binary tests run when unset).
//   build/bench/pool_memory_bench --benchmark_filter=NeverAnswers
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/fake_pool.h"

namespace {

using namespace drovik;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Run {
  const char* name;
  double difficulty;
  test::ShareAnswer answer;
  std::chrono::milliseconds late_by;
  std::uint64_t answer_one_in;
  int processors;  // 0: all the program may use
  int seconds;
};

int env_int(const char* name, int fallback) {
  const auto text = platform::get_env(name);
  return text ? std::stoi(*text) : fallback;
}

// About 2,000 shares a second on a current machine: 2^-18 for 8 processors,
// halved with every halving of the processors.
double flood_difficulty() {
  if (const auto text = platform::get_env("DROVIK_FLOOD_DIFFICULTY")) return std::stod(*text);
  const int halvings = static_cast<int>(std::round(std::log2(8.0 / platform::usable_cpu_count())));
  return std::ldexp(1.0, -18 - std::max(0, halvings));
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
std::uint64_t status_kb(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The first `count` processors this process may run on, as taskset takes them.
std::string first_cpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    --count;
  }
  return list;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LineCounts {
  std::size_t total = 0;
  std::size_t accepted = 0;
};

// The program's lines without time stamps and styles, by kind, each with
// its count; lines that differ only in their numbers are one kind, and its
// first and last instance are shown.
LineCounts print_line_kinds(const std::string& log) {
  static const std::regex styles("\x1b\\[[0-9;]*m");
  static const std::regex stamp(R"(^\[[0-9:]+\]\s*)");
  static const std::regex digits(R"(\d+)");
  struct Kind {
    std::size_t count = 0;
    std::string first;
    std::string last;
  };
  LineCounts counts;
  std::vector<std::string> order;
  std::map<std::string, Kind> kinds;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    line = std::regex_replace(line, styles, "");
    line = std::regex_replace(line, stamp, "");
    ++counts.total;
    counts.accepted += line.find("): Accepted ") != std::string::npos;
    const std::string key = std::regex_replace(line, digits, "#");
    auto [it, added] = kinds.try_emplace(key);
    if (added) {
      order.push_back(key);
      it->second.first = line;
    }
    ++it->second.count;
    it->second.last = line;
  }
  std::printf("  %6zu lines in all, %zu accepted shares\n", counts.total, counts.accepted);
  for (const auto& key : order) {
    const Kind& kind = kinds[key];
    std::printf("  %6zu x %s\n", kind.count, kind.first.c_str());
    if (kind.count > 1 && kind.last != kind.first) {
      std::printf("           last: %s\n", kind.last.c_str());
    }
  }
  return counts;
}

void BM_PoolMemory(benchmark::State& state, Run run) {
  const std::string program = platform::get_env("DROVIK_BENCH_PROGRAM").value_or(DROVIK_PROGRAM);
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("drovik-pool-memory-" + std::to_string(::getpid()));

  test::CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'd')};
  test::FakePool pool;
  test::FakePoolScript script;
  script.after_authorize = {test::FakePool::difficulty_line(run.difficulty),
                            pool.capstash_notify_line(job)};
  script.share_answer = run.answer;
  script.late_by = run.late_by;
  script.answer_one_in = run.answer_one_in;
  pool.set_script(script);
  pool.register_capstash(job);
  pool.set_capstash_check_difficulty(run.difficulty);

  platform::SpawnOptions options;
  options.env = {
      {"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"NO_COLOR", "1"}, {"DROVIK_BENCH_LOG", log.string()}};
  // exec keeps the pid drovik's (taskset execs it in turn).
  std::vector<std::string> args = {"bash", "-c", R"(exec "$0" "$@" >"$DROVIK_BENCH_LOG" 2>&1)"};
  if (run.processors > 0) args.insert(args.end(), {"taskset", "-c", first_cpus(run.processors)});
  args.insert(args.end(),
              {program, "--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(),
               "--user", "cap:addr", "--worker", "rig1"});

  for (auto _ : state) {
    auto child = platform::ChildProcess::spawn(args, options);
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      return;
    }
    if (!pool.wait_until([&] { return !pool.requests("mining.authorize").empty(); }, 60s)) {
      ::kill(child->id(), SIGKILL);
      state.SkipWithError("no authorize request");
      return;
    }
    std::printf("%s: difficulty %g, %s processors, %d s\n", run.name, run.difficulty,
                run.processors > 0 ? std::to_string(run.processors).c_str() : "all", run.seconds);
    const auto start = Clock::now();
    std::uint64_t peak_kb = 0;
    for (int second = 1; second <= run.seconds; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      peak_kb = std::max(peak_kb, status_kb(child->id(), "VmHWM"));
      if (second % 10 == 0 || second == run.seconds) {
        std::printf("  %4d s: RSS %6.1f MB, pool read %llu shares on %zu connection(s)\n", second,
                    static_cast<double>(status_kb(child->id(), "VmRSS")) / 1024.0,
                    static_cast<unsigned long long>(pool.shares().submitted),
                    pool.connection_count());
        std::fflush(stdout);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    ::kill(child->id(), SIGINT);
    const auto ended = child->wait();
    const std::string output = file_text(log);
    const LineCounts lines = print_line_kinds(output);
    if (!ended || ended->signal || ended->code != 0) {
      state.SkipWithError("drovik did not end cleanly on Ctrl+C");
    }
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["pool_shares_per_s"] = static_cast<double>(pool.shares().submitted) / elapsed;
    state.counters["connections"] = static_cast<double>(pool.connection_count());
    state.counters["lines"] = static_cast<double>(lines.total);
    state.counters["accepted"] = static_cast<double>(lines.accepted);
  }
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
}

const Run kNeverAnswers{.name = "NeverAnswers",
                        .difficulty = 1e-7,
                        .answer = test::ShareAnswer::Never,
                        .late_by = 0ms,
                        .answer_one_in = 1,
                        .processors = 2,
                        .seconds = 130};
const Run kAnswersLate{.name = "AnswersLate",
                       .difficulty = 1e-7,
                       .answer = test::ShareAnswer::Late,
                       .late_by = std::chrono::milliseconds(env_int("DROVIK_LATE_MS", 50000)),
                       .answer_one_in = 1,
                       .processors = 2,
                       .seconds = env_int("DROVIK_LATE_SECONDS", 300)};
const Run kAnswersOneInTen{.name = "AnswersOneInTen",
                           .difficulty = 1e-7,
                           .answer = test::ShareAnswer::Accept,
                           .late_by = 0ms,
                           .answer_one_in = 10,
                           .processors = 2,
                           .seconds = env_int("DROVIK_ONE_IN_TEN_SECONDS", 150)};
const Run kLongFlood{.name = "LongFlood",
                     .difficulty = flood_difficulty(),
                     .answer = test::ShareAnswer::Accept,
                     .late_by = 0ms,
                     .answer_one_in = 1,
                     .processors = 0,
                     .seconds = env_int("DROVIK_FLOOD_SECONDS", 600)};

BENCHMARK_CAPTURE(BM_PoolMemory, NeverAnswers, kNeverAnswers)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PoolMemory, AnswersLate, kAnswersLate)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PoolMemory, AnswersOneInTen, kAnswersOneInTen)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PoolMemory, LongFlood, kLongFlood)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
