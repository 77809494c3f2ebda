// The node RPC's POST client against the scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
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

// A server that answers the first request on a kept-alive connection and
// then, as told, answers the second the same way or reads it and closes
// without a word. A kept connection dying before any answer byte makes
// libcurl send the request again on its own; with a fresh connection for
// each request nothing goes twice, and a second connection is all a reused
// one saves.
TEST(PostClient, AFreshConnectionForEachRequestSendsNothingTwice) {
  const struct {
    const char* name;
    Connections connections;
    bool second_answered;
    int second_sent;  // times the server read the second request
    int accepted;     // connections
    PostResult::Kind second;
  } cases[] = {
      {"reused, second cut", Connections::Reuse, false, 2, 2, PostResult::Kind::Failed},
      {"fresh, second cut", Connections::FreshEach, false, 1, 2, PostResult::Kind::Failed},
      {"reused, both answered", Connections::Reuse, true, 1, 1, PostResult::Kind::Done},
      {"fresh, both answered", Connections::FreshEach, true, 1, 2, PostResult::Kind::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    const bool second_answered = c.second_answered;
    server.answer("/rpc", [second_answered](const std::string& body) {
      testing::ScriptedResponse response = respond(200, R"({"result":null})");
      response.keep_alive = true;
      if (body == "second" && !second_answered) {
        response.keep_alive = false;
        response.unanswered = true;
      }
      return response;
    });
    auto client = PostClient::create(drovik::testing::kPatience, c.connections);
    ASSERT_TRUE(client) << client.error().message;
    const auto post = [&](const std::string& body) {
      return client->post(server.url("/rpc"), "application/json", body, std::nullopt, std::nullopt,
                          1024);
    };
    const PostResult first = post("first");
    EXPECT_EQ(PostResult::Kind::Done, first.kind) << first.error;
    const PostResult second = post("second");
    EXPECT_EQ(c.second, second.kind) << second.error;
    const auto bodies = server.request_bodies();
    EXPECT_EQ(c.second_sent, std::count(bodies.begin(), bodies.end(), "second"));
    EXPECT_EQ(c.accepted, server.connections());
  }
}

}  // namespace
}  // namespace drovik::http
