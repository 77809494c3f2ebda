#include "client/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/share_stats.h"
#include "common/text.h"
#include "miner/miner.h"
#include "pow/algorithm.h"
#include "support/http_test_server.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

TEST(CapstashDispatch, RpcSchemeWithCapstashBuildsTheNodeClient) {
  testing::HttpTestServer server;
  server.script("/", {testing::respond(200, R"({"result":null})")});
  boost::asio::io_context io;
  auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  cli::CliOptions options;
  options.algo = "capstash";
  pow::selected_algorithm_name().set("capstash");  // once per process, as start-up does
  options.resolved_url = "rpc://127.0.0.1:" + std::to_string(server.port()) + "/";
  options.mining_address = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
  options.rpc_user = "u";
  options.rpc_pass = "p";
  auto client = testing::run_task(io, connect_mining_client(options, counter));
  ASSERT_TRUE(client && *client) << (client ? client->error().message : "timed out");
  EXPECT_EQ(MiningMode::Node, global_share_stats()->mining_mode.load());

  auto miner = miner::create_miner(make_channel<pow::MiningBlock>(1).first, {});
  auto synced = testing::run_task(io, (**client)->startup_sync(miner));
  ASSERT_TRUE(synced);
  ASSERT_FALSE(*synced);  // a null template
  EXPECT_EQ(synced->error().message, "CapStash template is missing previousblockhash");
  EXPECT_EQ(server.last_request_headers().at("authorization"), "Basic dTpw");

  // The URL's credentials, kept apart from the resolved URL, fill what the
  // options leave open.
  options.rpc_pass.reset();
  options.rpc_url_user_info = "url-user:s@:cret";
  auto with_url_password = testing::run_task(io, connect_mining_client(options, counter));
  ASSERT_TRUE(with_url_password && *with_url_password);
  ASSERT_TRUE(testing::run_task(io, (**with_url_password)->startup_sync(miner)));
  EXPECT_EQ(server.last_request_headers().at("authorization"), "Basic " + base64("u:s@:cret"));
  options.rpc_pass = "p";
  options.rpc_url_user_info.reset();

  options.resolved_url = "rpc://u:secret@127.0.0.1/";
  auto refused = testing::run_task(io, connect_mining_client(options, counter));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message,
            "CapStash RPC URL must include an explicit port, for example rpc://127.0.0.1:8332/");
  with_url_password.reset();
  client.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace drovik::client
