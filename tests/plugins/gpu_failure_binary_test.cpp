// The real program with two GPUs of the test back end as its OpenCL plug-in,
// one of them failing every batch, against the fake pool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "module_folder.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/fake_pool.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

// GPU #1 gives up and waits to be built again, shown failed; GPU #0 mines on
// through the same pool connection, its shares accepted, until one Ctrl-C.
TEST(GpuFailureBinary, ADeadGpuLeavesTheOtherMiningOnOneConnection) {
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -14));

  test::ModuleFolder folder;
  const auto program = folder.path() / "drovik";
  std::filesystem::copy_file(testing::drovik_binary(), program);
  folder.add("capstashopencl.so");
  const auto log_file = folder.path() / "drovik.log";

  platform::SpawnOptions options = test::backend_run_options();
  options.capture_output = false;
  options.env.push_back({test_backend::kConfigVariable, "gpus=2;sync=fail;failing=1"});
  options.env.push_back({"DROVIK_TEST_LOG", log_file.string()});
  auto child = platform::ChildProcess::spawn(
      {"bash", "-c", R"(exec "$0" "$@" >"$DROVIK_TEST_LOG" 2>&1)", program.string(),
       "--cuda-disable", "--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(),
       "--user", "cap:addr", "--worker", "rig1"},
      options);
  ASSERT_TRUE(child) << child.error().message;
  const auto logged = [&](const std::string& text) {
    return testing::file_text(log_file).find(text) != std::string::npos;
  };

  const bool failed = pool.wait_until([&] { return logged("GPU #1 Test GPU: Gave up: "); }, 60s);
  const auto valid_then = pool.shares().valid;
  const bool mined_on =
      failed && pool.wait_until([&] { return pool.shares().valid >= valid_then + 3; }, 60s);
  // The pool counts a share before its answer reaches drovik.
  const auto accepted_since = [&] {
    const auto text = testing::file_text(log_file);
    const auto last = text.rfind(" Accepted ");
    return last != std::string::npos && last > text.find("GPU #1 Test GPU: Gave up: ");
  };
  const bool accepted = mined_on && pool.wait_until(accepted_since, 60s);
  auto status = testing::stop_child(*child, SIGINT);
  const std::string output = testing::file_text(log_file);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(testing::ended_with(0, status->status, output));
  ASSERT_TRUE(failed) << output;
  EXPECT_TRUE(mined_on) << output;
  EXPECT_TRUE(accepted) << output;
  EXPECT_EQ(1u, pool.connection_count()) << output;
  EXPECT_EQ(1u, pool.requests("mining.authorize").size()) << output;
  EXPECT_EQ(0u, pool.shares().invalid);
  EXPECT_EQ(std::string::npos, output.find("attempting to reconnect")) << output;
  // GPU #0 keeps its worker until the shutdown.
  const auto shutdown = output.find("Gracefully shutting down");
  const auto closed = output.find("GPU #0 Test GPU: Closing thread");
  EXPECT_TRUE(closed == std::string::npos || closed > shutdown) << output;
  const auto journal = folder.journal();
  EXPECT_EQ(1, std::count(journal.begin(), journal.end(), "capstashopencl: create_worker 0"));
}

}  // namespace
}  // namespace drovik
