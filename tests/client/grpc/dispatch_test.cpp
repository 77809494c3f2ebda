#include "client/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/grpc/transport.h"
#include "client/share_stats.h"
#include "support/fake_grpc_node.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;

// The plain client: this build's table gives memhash a node dev fee.
DispatchHooks without_devfee() {
  DispatchHooks hooks;
  hooks.plan_for = [](std::string_view) -> Expected<std::optional<DevfeePlan>> {
    // A success holding an empty optional: no plan, as opposed to an error.
    return std::optional<DevfeePlan>{};
  };
  return hooks;
}

TEST(GrpcDispatch, GrpcSchemeAndBareAddressReachTheNode) {
  testing::FakeGrpcNode node;
  boost::asio::io_context io;
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  const std::string address = "127.0.0.1:" + std::to_string(node.port());
  int expected_calls = 0;
  for (const auto& url : {"grpc://" + address, address}) {
    cli::CliOptions options;
    options.resolved_url = url;
    options.mining_address = "vecnod:qpay";
    auto client = testing::run_task(io, connect_mining_client(options, counter, without_devfee()));
    // Two layers: the task must have finished, then the connect must have succeeded; the error is
    // read only if it finished.
    ASSERT_TRUE(client && *client) << url << ": " << (client ? client->error().message : "");
    // The node's total runs on: 1 after the first pass, 2 after the second.
    EXPECT_EQ(++expected_calls, node.calls());
    // The greeting goes out from this io_context.
    testing::run_io_until(
        io, [&] { return node.received().size() >= static_cast<std::size_t>(expected_calls); },
        drovik::testing::kPatience);
    EXPECT_EQ(static_cast<std::size_t>(expected_calls), node.received().size());
    client.reset();
  }
  EXPECT_EQ(MiningMode::Node, global_share_stats()->mining_mode.load());
  // Dropping a client does not end its call at once, so the io_context runs on until none is left.
  EXPECT_TRUE(testing::run_io_until(io, [] { return grpc::live_node_calls() == 0; }));
  EXPECT_EQ(2u, node.received().size());  // one greeting per connection
}

}  // namespace
}  // namespace drovik::client
