// The real program mining capstash on the CPU against the fake pool.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/fake_pool.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

std::string drovik_binary() {
  const auto dir = platform::get_env("DROVIK_TEST_BINARY_DIR");
  return (dir ? *dir : std::string(".")) + "/src/main/drovik";
}

// Enabled with the "stratum+tcp" branch of the session dispatch (the
// program's own run tests still expect the stand-in there).
TEST(StratumBinary, CapstashMinesAcceptedSharesAndEndsOnCtrlC) {
  test::CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'd')};
  test::FakePoolScript script;
  const double difficulty = std::ldexp(1.0, -12);
  test::FakePool pool;
  script.after_authorize = {test::FakePool::difficulty_line(difficulty),
                            pool.capstash_notify_line(job)};
  pool.set_script(script);
  pool.register_capstash(job);
  pool.set_capstash_check_difficulty(difficulty);

  platform::SpawnOptions options;
  options.capture_output = true;
  options.env = {{"DROVIK_AUTOUPDATE_DISABLE", "1"}, {"NO_COLOR", std::nullopt}};
  auto child = platform::ChildProcess::spawn(
      {drovik_binary(), "--algo", "capstash", "--url", "stratum+tcp://" + pool.host_port(),
       "--user", "cap:addr", "--worker", "rig1"},
      options);
  ASSERT_TRUE(child) << child.error().message;
  const bool mined = pool.wait_until([&] { return pool.connection_count() > 0; }, 30s) &&
                     pool.wait_until([&] { return pool.shares().valid >= 3; }, 90s);
  ::kill(child->id(), SIGINT);
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error().message;
  ASSERT_TRUE(mined) << output->out << output->err;
  EXPECT_EQ(0, output->status.code) << output->err;
  EXPECT_NE(std::string::npos, output->out.find(" Accepted ")) << output->out;
  EXPECT_EQ(0u, pool.shares().invalid);
  EXPECT_EQ(0u, pool.shares().duplicate);
}

}  // namespace
}  // namespace drovik
