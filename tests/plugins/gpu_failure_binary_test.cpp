// The real program with GPUs of the test back end as its OpenCL plug-in,
// some of them failing, against the fake pool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "module_folder.h"
#include "platform/child_process.h"
#include "support/drovik_binary.h"
#include "support/fake_pool.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

// The program copied beside the back end, told `backend`, mining CapStash on
// `pool`; its output goes to a log file.
class FailingGpuRig {
 public:
  FailingGpuRig(test::FakePool& pool, const std::string& backend) {
    const auto program = folder_.path() / "drovik";
    std::filesystem::copy_file(testing::drovik_binary(), program);
    folder_.add("capstashopencl.so");
    platform::SpawnOptions options = test::backend_run_options();
    options.env.push_back({test_backend::kConfigVariable, backend});
    auto child = testing::spawn_logged(
        program,
        {"--cuda-disable", "--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(),
         "--user", "cap:addr", "--worker", "rig1"},
        log_file_, std::move(options));
    if (child) {
      child_.emplace(std::move(*child));
    } else {
      ADD_FAILURE() << child.error().message;
    }
  }

  bool started() const { return child_.has_value(); }
  std::string output() const { return testing::file_text(log_file_); }
  bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }
  // Whether the pool's answer to a share came after `line` in the log.
  bool accepted_after(const std::string& line) const {
    const auto text = output();
    const auto last = text.rfind(" Accepted ");
    return last != std::string::npos && last > text.find(line);
  }
  // One Ctrl-C: the program must end by itself with 0.
  void stop() {
    auto status = testing::stop_child(*child_, SIGINT);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(testing::ended_with(0, status->status, output()));
  }
  std::vector<std::string> journal() const { return folder_.journal(); }

 private:
  test::ModuleFolder folder_;
  std::filesystem::path log_file_ = folder_.path() / "drovik.log";
  std::optional<platform::ChildProcess> child_;
};

// GPU #1 gives up and waits to be built again, shown failed; GPU #0 mines on
// through the same pool connection, its shares accepted, until one Ctrl-C.
TEST(GpuFailureBinary, ADeadGpuLeavesTheOtherMiningOnOneConnection) {
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -14));
  FailingGpuRig rig(pool, "gpus=2;sync=fail;failing=1");
  ASSERT_TRUE(rig.started());

  const bool failed = pool.wait_until([&] { return rig.logged("GPU #1 Test GPU: Gave up: "); });
  const auto valid_then = pool.shares().valid;
  const bool mined_on =
      failed && pool.wait_while_mining([&] { return pool.shares().valid >= valid_then + 3; });
  // The pool counts a share before its answer reaches drovik.
  const bool accepted =
      mined_on && pool.wait_until([&] { return rig.accepted_after("GPU #1 Test GPU: Gave up: "); });
  rig.stop();
  const std::string output = rig.output();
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
  const auto journal = rig.journal();
  EXPECT_EQ(1, std::count(journal.begin(), journal.end(), "capstashopencl: create_worker 0"));
}

// The one GPU of a rig fails every batch of two connections (eight each),
// then works: each give-up ends the connection, the next one comes after the
// device's pause (10 s, then 20 s), and the third mines, its shares accepted.
TEST(GpuFailureBinary, AOneGpuRigWhoseCardRecoversMinesAfterItsPause) {
  test::FakePool pool;
  pool.serve_capstash(test::CapstashPoolJob{}, std::ldexp(1.0, -14));
  FailingGpuRig rig(pool, "gpus=1;sync=fail;failing_syncs=1-16");
  ASSERT_TRUE(rig.started());

  // The pauses alone take 30 s; the limit is for a hang.
  const bool accepted = pool.wait_until(
      [&] { return pool.shares().valid > 0 && rig.accepted_after("Gave up: "); }, 300s);
  rig.stop();
  const std::string output = rig.output();
  ASSERT_TRUE(accepted) << output;
  std::size_t give_ups = 0;
  for (auto at = output.find("GPU #0 Test GPU: Gave up: "); at != std::string::npos;
       at = output.find("GPU #0 Test GPU: Gave up: ", at + 1)) {
    ++give_ups;
  }
  EXPECT_EQ(2u, give_ups) << output;
  const auto authorized = pool.requests("mining.authorize");
  ASSERT_EQ(3u, authorized.size()) << output;
  EXPECT_GE(authorized[1].at - authorized[0].at, 10s) << output;
  EXPECT_GE(authorized[2].at - authorized[1].at, 20s) << output;
  for (const auto& submit : pool.requests("mining.submit")) {
    EXPECT_EQ(authorized[2].connection, submit.connection) << output;
  }
  EXPECT_EQ(0u, pool.shares().invalid);
  const auto journal = rig.journal();
  EXPECT_EQ(3, std::count(journal.begin(), journal.end(), "capstashopencl: create_worker 0"));
}

}  // namespace
}  // namespace drovik
