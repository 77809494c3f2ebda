// Finding the built drovik program, running it as a user would (stopped by
// one signal) and judging how it ended, and reading and cleaning its output
// for comparison.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/patience.h"

namespace drovik::testing {

// The program with the test dev fee settings, build/tests/program/drovik,
// from the build folder CTest names.
inline std::string drovik_binary() {
  const auto dir = platform::get_env("DROVIK_TEST_BINARY_DIR");
  return (dir ? *dir : std::string(".")) + "/tests/program/drovik";
}

// Waits for `child` to end, its output read when it was captured. A child
// still running after `limit` gets `signal` once; one still running `grace`
// after that is killed, which the caller sees as death by SIGKILL.
inline Expected<platform::ChildOutput> wait_bounded(platform::ChildProcess& child,
                                                    std::chrono::milliseconds limit,
                                                    int signal = SIGTERM,
                                                    std::chrono::milliseconds grace = kPatience) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // The pid is only signalled while the child is unreaped, so never a stranger.
  std::thread watchdog([&, pid = child.id()] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, limit, [&] { return done; })) return;
    ::kill(pid, signal);
    if (cv.wait_for(lock, grace, [&] { return done; })) return;
    ::kill(pid, SIGKILL);
  });
  auto output = child.wait_with_output();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return output;
}

// Stops `child` with one `signal`, as a user's Ctrl+C or kill would, and
// waits for it; one still running `grace` later is killed.
inline Expected<platform::ChildOutput> stop_child(platform::ChildProcess& child, int signal,
                                                  std::chrono::milliseconds grace = kPatience) {
  ::kill(child.id(), signal);
  return wait_bounded(child, grace, SIGKILL, std::chrono::milliseconds(0));
}

// Whether a run's output holds a report of AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer or ThreadSanitizer.
inline bool has_sanitizer_report(std::string_view output) {
  for (std::string_view mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer", ": runtime error: "}) {
    if (output.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Succeeds when the run exited by itself with `expected`: no signal ended it
// and its output (standard output and error together, or a log file) holds
// no sanitizer report. The failure shows the output.
inline ::testing::AssertionResult ended_with(int expected, const platform::ExitStatus& status,
                                             std::string_view output) {
  if (status.signal) {
    return ::testing::AssertionFailure() << "the program died by signal " << *status.signal << " ("
                                         << ::strsignal(*status.signal) << ")\n"
                                         << output;
  }
  if (has_sanitizer_report(output)) {
    return ::testing::AssertionFailure() << "the program's output holds a sanitizer report\n"
                                         << output;
  }
  if (status.code != expected) {
    return ::testing::AssertionFailure()
           << "the program exited with " << (status.code ? std::to_string(*status.code) : "?")
           << " instead of " << expected << "\n"
           << output;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult ended_with(int expected,
                                             const Expected<platform::ChildOutput>& run) {
  if (!run) return ::testing::AssertionFailure() << run.error().message;
  return ended_with(expected, run->status, run->out + run->err);
}

// A figure of a running process's /proc/<pid>/status in kB ("VmHWM",
// "VmPeak", "VmSize"); none when it cannot be read.
inline std::optional<std::uint64_t> status_kb(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return std::nullopt;
}

// The peak resident memory of a running process (VmHWM) in kB; none when
// it cannot be read.
inline std::optional<std::uint64_t> peak_rss_kb(int pid) {
  return status_kb(pid, "VmHWM");
}

// Records the address space a running process holds and has held at most
// (VmSize, VmPeak, in kB) as properties of the running test.
inline void record_address_space(int pid) {
  for (const char* field : {"VmPeak", "VmSize"}) {
    if (const auto kb = status_kb(pid, field))
      ::testing::Test::RecordProperty(std::string(field) + "_kB", std::to_string(*kb));
  }
}

// The resident memory of a running process now (VmRSS) in kB; none when it
// cannot be read.
inline std::optional<std::uint64_t> resident_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// An AddressSanitizer build (the program is built in the same tree) keeps
// freed memory in quarantine: bounds on resident memory do not hold there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A sanitizer's shadow memory takes terabytes of address space: limits on
// it cannot hold there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressLimitsHold = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kAddressLimitsHold = false;
#else
inline constexpr bool kAddressLimitsHold = !kAddressSanitizer;
#endif
#else
inline constexpr bool kAddressLimitsHold = !kAddressSanitizer;
#endif

// Bounds on a process's resident memory hold without a sanitizer only:
// AddressSanitizer keeps freed memory in quarantine, and ThreadSanitizer's
// shadow of the memory a process touches puts it megabytes above them.
inline constexpr bool kResidentBoundsHold = kAddressLimitsHold;

// `argv` run with its address space limited to `bytes` (RLIMIT_AS), as on
// a rig or in a container with little memory: prlimit sets the limit and
// execs the program, which keeps its process id.
inline std::vector<std::string> under_address_limit(std::uint64_t bytes,
                                                    std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"prlimit", "--as=" + std::to_string(bytes), "--"});
  return argv;
}

// How often `text` occurs in `output`: the lines that hold it, where it fits
// in one line.
inline std::size_t lines_with(std::string_view output, std::string_view text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string_view::npos; at = output.find(text, at + 1))
    ++n;
  return n;
}

// The lines of `output` that hold `text`.
inline std::vector<std::string> lines_holding(std::string_view output, std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < output.size();) {
    const auto end = std::min(output.find('\n', start), output.size());
    const auto line = output.substr(start, end - start);
    if (line.find(text) != std::string_view::npos) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The logger forces colours on: drop the escape sequences.
inline std::string strip_styles(const std::string& text) {
  static const std::regex kStyle("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, kStyle, "");
}

// A whole file, such as the log a run writes: empty when it is missing.
inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `program` with `args` and `options`, its standard output and error
// both going to `log_file`, which the test may read while it runs.
inline Expected<platform::ChildProcess> spawn_logged(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& log_file,
                                                     platform::SpawnOptions options) {
  options.capture_output = false;
  options.env.emplace_back("DROVIK_TEST_LOG", log_file.string());
  std::vector<std::string> argv = {"bash", "-c", R"(exec "$0" "$@" >"$DROVIK_TEST_LOG" 2>&1)",
                                   program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::ChildProcess::spawn(argv, options);
}

using RunEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts the program as a user would: without auto-update, colours or
// CapStash credentials from the environment, unless `env` sets them.
inline platform::SpawnOptions user_run_options(const RunEnv& env = {}) {
  platform::SpawnOptions options;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"},
                 {"NO_COLOR", "1"},
                 {"CAPSTASH_RPC_USER", std::nullopt},
                 {"CAPSTASH_RPC_PASSWORD", std::nullopt}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return options;
}

// The test program with `args` started so, its output in `log_file`.
inline Expected<platform::ChildProcess> spawn_drovik_logged(const std::vector<std::string>& args,
                                                            const std::filesystem::path& log_file,
                                                            const RunEnv& env = {}) {
  return spawn_logged(drovik_binary(), args, log_file, user_run_options(env));
}

// The first processor this process may run on.
inline int first_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// The same held to one processor, so with one CPU worker; `taskset` execs it
// in turn, so the pid stays the program's.
inline Expected<platform::ChildProcess> spawn_drovik_on_one_cpu(
    const std::vector<std::string>& args, const std::filesystem::path& log_file,
    const RunEnv& env = {}) {
  std::vector<std::string> held = {"-c", std::to_string(first_usable_cpu()), drovik_binary()};
  held.insert(held.end(), args.begin(), args.end());
  return spawn_logged("taskset", held, log_file, user_run_options(env));
}

}  // namespace drovik::testing
