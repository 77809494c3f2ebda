// The SIGINT/SIGTERM watcher, driven by real signals to this process.
#include "main/ctrl_c.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <thread>

#include "support/capture_console.h"
#include "support/eventually.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kClear[] = "\r\x1b[K";

// One watcher on its own run time thread, with a recording exit hook.
struct Rig {
  explicit Rig(std::chrono::steady_clock::duration force_after = 1h) {
    CtrlCHooks hooks;
    hooks.exit = [this](int code) { exit_code = code; };
    hooks.force_after = force_after;
    EXPECT_TRUE(start_ctrl_c_watcher(io.get_executor(), shutdown, hooks));
    thread = std::thread([this] { io.run(); });
  }
  ~Rig() {
    io.stop();
    thread.join();
    benchmark_in_progress() = false;
  }
  // Waits until standard output holds `expected` (a hang gives up).
  void expect_out(const std::string& expected) {
    drovik::testing::eventually([&] { return console.out() == expected; });
    EXPECT_EQ(expected, console.out());
  }
  // The exit code the hook was given; the hook runs after the line is
  // written, so it is waited for (a hang gives up with -1).
  int exit_code_given() {
    drovik::testing::eventually([&] { return exit_code.load() != -1; });
    return exit_code.load();
  }

  testing::CaptureConsole console{false};
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::atomic<int> exit_code{-1};
  asio::io_context io;
  std::thread thread;
};

TEST(CtrlC, FirstRequestShutsDownGracefullyASecondForcesTheExit) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Rig rig;
    auto waiter = rig.shutdown->shutdown_waiter();
    std::raise(signal);
    const std::string first = std::string(kClear) + "Gracefully shutting down ...\n";
    rig.expect_out(first);
    EXPECT_TRUE(rig.shutdown->is_shutting_down());
    EXPECT_TRUE(waiter.notified());
    EXPECT_EQ(-1, rig.exit_code.load());

    std::raise(signal);
    rig.expect_out(first + kClear + "Already shutting down.\nForcing exit.\n");
    EXPECT_EQ(130, rig.exit_code_given());
  }
}

TEST(CtrlC, RequestWhileGpuWorkersStartExitsAtOnce) {
  Rig rig;
  benchmark_in_progress() = true;
  std::raise(SIGINT);
  rig.expect_out(std::string(kClear) + "Interrupted during GPU benchmark. Exiting immediately.\n");
  EXPECT_EQ(130, rig.exit_code_given());
  EXPECT_FALSE(rig.shutdown->is_shutting_down());
}

TEST(CtrlC, ShutdownThatDoesNotFinishIsForcedAfterTheGraceTime) {
  Rig rig(50ms);
  std::raise(SIGINT);
  rig.expect_out(std::string(kClear) +
                 "Gracefully shutting down ...\n"
                 "Shutdown did not finish within 60 seconds. Forcing exit.\n");
  EXPECT_EQ(130, rig.exit_code_given());
}

}  // namespace
}  // namespace drovik::startup
