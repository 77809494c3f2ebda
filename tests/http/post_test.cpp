// The node RPC's POST client against the scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "http/client.h"
#include "support/http_test_server.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::respond;

// The node's connection has TCP keepalive on, checked while the node holds
// back its answer.
TEST(PostClient, TheConnectionHasKeepaliveOn) {
  HttpTestServer server;
  // The answer waits until the check is done.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.answer("/rpc", [released](const std::string&) {
    released.wait_for(drovik::testing::kPatience);
    return respond(200, R"({"result":1})");
  });
  auto client = PostClient::create(drovik::testing::kPatience);
  ASSERT_TRUE(client) << client.error().message;
  auto posted = std::async(std::launch::async, [&] {
    return client->post(server.url("/rpc"), "application/json", "{}", std::nullopt, std::nullopt,
                        1024);
  });
  EXPECT_TRUE(drovik::test::keepalive_timer_running(server.port()))
      << "timer column: " << drovik::test::tcp_timer_column(server.port());
  release.set_value();
  const PostResult result = posted.get();
  EXPECT_EQ(PostResult::Kind::Done, result.kind) << result.error;
  EXPECT_EQ(200, result.status);
}

}  // namespace
}  // namespace drovik::http
