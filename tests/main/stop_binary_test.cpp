// The real program stopped by Ctrl-C or SIGTERM at moments of its start-up:
// every stop ends it with 0, the start-up's waits included.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/eventually.h"
#include "support/fake_pool.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Env = testing::RunEnv;

// Whether the process holds back or catches both SIGINT and SIGTERM: it has
// reached its first line of main (before, a signal ends it as it would any
// program).
bool takes_stop_requests(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::uint64_t held = 0;
  std::uint64_t caught = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) held = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  const std::uint64_t both = std::uint64_t{1} << (SIGINT - 1) | std::uint64_t{1} << (SIGTERM - 1);
  return ((held | caught) & both) == both;
}

// The program started as a user would, its output captured.
Expected<platform::ChildProcess> start(const std::vector<std::string>& args, const Env& env) {
  platform::SpawnOptions options = testing::user_run_options(env);
  options.capture_output = true;
  std::vector<std::string> argv = {testing::drovik_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::ChildProcess::spawn(argv, options);
}

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// One request at moments from 0.1 to 0.5 s after the start, each once as
// SIGINT and once as SIGTERM, while the program starts mining against a
// pool: before its watcher was installed, most killed it by the signal with
// no line, and a few while its CPU workers started ended it with 130 as if
// GPU workers were starting. Every one ends it with 0 and a graceful line.
// Four runs overlap at a time.
TEST(StopBinary, EarlyRequestsEndTheRunWithZero) {
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -12));
  struct Run {
    std::chrono::milliseconds delay;
    int signal;
    bool in_main = false;
    std::optional<Expected<platform::ChildOutput>> out;
  };
  std::vector<Run> runs;
  for (int i = 0; i < 20; ++i) {
    const auto delay = std::chrono::milliseconds(100 + i * 400 / 19);
    runs.push_back({delay, SIGINT, false, std::nullopt});
    runs.push_back({delay, SIGTERM, false, std::nullopt});
  }
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t first = 0; first < runs.size(); first += kAtOnce) {
    std::vector<std::thread> threads;
    for (std::size_t i = first; i < std::min(runs.size(), first + kAtOnce); ++i) {
      threads.emplace_back([&run = runs[i], &pool] {
        const auto started = std::chrono::steady_clock::now();
        auto child = start({"--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(),
                            "--user", "cap:addr"},
                           {});
        if (!child) {
          run.out = child.error();
          return;
        }
        run.in_main = testing::eventually([&] { return takes_stop_requests(child->id()); });
        std::this_thread::sleep_until(started + run.delay);
        run.out = testing::stop_child(*child, run.signal);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& run : runs) {
    SCOPED_TRACE(::testing::Message()
                 << signal_name(run.signal) << " after " << run.delay.count() << " ms");
    ASSERT_TRUE(run.out);
    const auto& out = *run.out;
    EXPECT_TRUE(run.in_main);
    ASSERT_TRUE(testing::ended_with(0, out));
    EXPECT_NE(std::string::npos, out->out.find("Gracefully shutting down ...")) << out->out;
    EXPECT_EQ(0u, testing::lines_with(out->out + out->err, "[ERROR]")) << out->out << out->err;
  }
}

// A request while start-up waits on a downloads manifest that never answers
// (a listener that accepts and stays silent): the wait ends at the request
// and the program ends with 0 and no ERROR or WARN line, for the plug-in
// manifest and the auto-update manifest, by SIGINT and by SIGTERM. Each
// killed the program by the signal; the manifest alone holds the start up to
// 8 s (auto-update: 5 s).
TEST(StopBinary, ARequestEndsAStalledManifestWait) {
  struct Row {
    const char* label;
    const char* variable;
    std::vector<std::string> args;
    Env env;
  };
  const Row rows[] = {
      {"plug-in manifest",
       "DROVIK_ASSET_MANIFEST_URL",
       {"--cuda-disable", "--algo", "memhash", "--url", "grpc://127.0.0.1:1", "--user",
        "ridaz:qpayaddress"},
       {}},
      {"auto-update manifest",
       "DROVIK_AUTOUPDATE_MANIFEST_URL",
       {"--enable-autoupdate", "--algo", "capstash", "--url", "stratum+tcp://127.0.0.1:1", "--user",
        "cap:addr"},
       {{"DROVIK_AUTOUPDATE_DISABLE", std::nullopt}}},
  };
  for (const auto& row : rows) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(::testing::Message() << row.label << ", " << signal_name(signal));
      testing::SilentListener manifest;
      Env env = row.env;
      env.emplace_back(row.variable,
                       "http://127.0.0.1:" + std::to_string(manifest.port()) + "/downloads.json");
      auto child = start(row.args, env);
      ASSERT_TRUE(child) << child.error().message;
      // Its request has reached the manifest: the wait for the answer has begun.
      const bool waiting = testing::eventually([&] { return manifest.accepted() > 0; });
      const auto asked = std::chrono::steady_clock::now();
      auto out = testing::stop_child(*child, signal);
      const auto took = std::chrono::steady_clock::now() - asked;
      ASSERT_TRUE(waiting);
      ASSERT_TRUE(testing::ended_with(0, out));
      const std::string all = out->out + out->err;
      EXPECT_NE(std::string::npos, out->out.find("Gracefully shutting down ...")) << all;
      EXPECT_EQ(0u, testing::lines_with(all, "[ERROR]")) << all;
      EXPECT_EQ(0u, testing::lines_with(all, "[WARN]")) << all;
      RecordProperty(
          std::string(row.variable) + "_" + signal_name(signal) + "_exit_ms",
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
}

// A request while the loader still starts the program's libraries, before
// main: a preloaded library's initialiser holds the start until the request
// was sent. The program takes it once main runs and ends with 0 and a
// graceful line, by SIGINT and by SIGTERM; before the stop signals were held
// from the executable's own pre-initialisers, each ended it by the signal
// with no line.
TEST(StopBinary, ARequestBeforeMainEndsTheRunWithZero) {
  // Built beside the suite: build/tests/main, the program in build/tests/program.
  const auto library = std::filesystem::path(testing::drovik_binary()).parent_path().parent_path() /
                       "main" / "drovik_test_slow_start.so";
  ASSERT_TRUE(std::filesystem::exists(library)) << library;
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -12));
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_name(signal));
    testing::TempDir dir;
    const auto started = dir / "started";
    const auto release = dir / "release";
    auto child = start(
        {"--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(), "--user", "cap:addr"},
        {{"LD_PRELOAD", library.string()},
         {"DROVIK_TEST_PRELOAD_STARTED", started.string()},
         {"DROVIK_TEST_PRELOAD_RELEASE", release.string()}});
    ASSERT_TRUE(child) << child.error().message;
    const bool held = testing::eventually([&] { return std::filesystem::exists(started); });
    // Held in the initialiser: the request waits for main.
    if (held) ::kill(child->id(), signal);
    std::ofstream(release) << "go";
    auto out =
        testing::wait_bounded(*child, testing::kPatience, SIGKILL, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(testing::ended_with(0, out));
    EXPECT_NE(std::string::npos, out->out.find("Gracefully shutting down ...")) << out->out;
    EXPECT_EQ(0u, testing::lines_with(out->out + out->err, "[ERROR]")) << out->out << out->err;
  }
}

}  // namespace
}  // namespace drovik
