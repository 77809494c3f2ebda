// The real program with the test build's dev fee table: when neither the dev
// fee pools nor the user's pool can carry a standby, the run ends in order
// with exit code 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/child_process.h"
#include "plugins/module_folder.h"
#include "support/drovik_binary.h"
#include "support/fake_pool.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;

TEST(DevfeeBinary, NoWorkableStandbyEndsTheRunWithCodeOne) {
  // The table's dev fee pools (ports 1 and 2) refuse; the pool takes the
  // user session and one standby, then refuses too.
  test::FakePoolScript script;
  script.after_authorize = {
      test::FakePool::difficulty_line(4096),
      R"({"id":null,"method":"mining.notify","params":["u1",[1,2,3,4],1234]})"};
  script.max_connections = 2;
  test::FakePool pool(script);

  test::ModuleFolder folder;
  const auto program = folder.add_drovik_with_cpu_backend();
  platform::SpawnOptions options = test::backend_run_options();
  options.env.push_back({"HOME", "/nonexistent/drovik-test-home"});
  auto child =
      platform::ChildProcess::spawn({program.string(), "--cuda-disable", "--algo", "memhash",
                                     "--url", "stratum+tcp://" + pool.host_port() + "/rig1",
                                     "--user", "ridaz:qpayaddress", "--pass", "secret"},
                                    options);
  ASSERT_TRUE(child) << child.error().message;

  // The user session and the standby connect at once, in either order: the
  // standby is the one that authorizes with password "x".
  const auto authorized_with = [&](std::string_view password) -> std::optional<test::PoolLine> {
    for (const auto& line : pool.requests("mining.authorize")) {
      if (line.json["params"][1] == password) return line;
    }
    return std::nullopt;
  };
  std::optional<test::PoolLine> standby;
  pool.wait_until([&] { return (standby = authorized_with("x")).has_value(); });
  if (standby) pool.close_connection(standby->connection);
  // Ends by itself; one still running when a hang would is stopped.
  auto out = testing::wait_bounded(*child, testing::kPatience);
  ASSERT_TRUE(out) << out.error().message;
  const std::string all = testing::strip_styles(out->out + out->err);
  ASSERT_TRUE(standby) << all;
  EXPECT_EQ(2u, pool.requests("mining.authorize").size()) << all;
  EXPECT_TRUE(authorized_with("secret")) << all;  // the user session
  EXPECT_TRUE(testing::ended_with(1, out));
  EXPECT_NE(std::string::npos,
            all.find("[ERROR] No workable devfee standby candidate available. Exiting.\n"))
      << all;
  // Ended by the request, not by a failed turn: no reconnect, no error text.
  EXPECT_EQ(std::string::npos, all.find("attempting to reconnect")) << all;
  EXPECT_EQ(std::string::npos, all.find("Error: ")) << all;
}

}  // namespace
}  // namespace drovik::client
