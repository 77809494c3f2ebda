#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/capstash_rpc/blocking_lane.h"
#include "client/capstash_rpc/rpc.h"
#include "support/capture_logger.h"
#include "support/http_test_server.h"
#include "support/patience.h"
#include "support/run_task.h"

namespace drovik::capstash {
namespace {

using nlohmann::json;
using testing::HttpTestServer;
using testing::respond;

// A call on the node request lane that throws is logged, gives its caller
// no result, and the lane serves the next call.
TEST(BlockingLane, ACallThatThrowsIsLoggedAndTheLaneGoesOn) {
  testing::CaptureLogger logger;
  auto lane = BlockingLane::create();
  ASSERT_TRUE(lane);
  boost::asio::io_context io;
  std::function<int()> throws = []() -> int { throw std::runtime_error("curl broke"); };
  const auto first = testing::run_task(io, (*lane)->run<int>(std::move(throws)));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  std::function<int()> answers = [] { return 7; };
  const auto second = testing::run_task(io, (*lane)->run<int>(std::move(answers)));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(7, **second);
  EXPECT_TRUE(logger.contains(log::Level::Error, "CapStash node request failed: curl broke"));
}

// A call that holds the lane's last owner lets go of it on the lane's own
// thread once it ran: the lane ends there without waiting for itself.
TEST(BlockingLane, ALaneWhoseLastOwnerGoesWithACallEndsOnItsOwnThread) {
  auto created = BlockingLane::create();
  ASSERT_TRUE(created);
  std::shared_ptr<BlockingLane> lane = std::move(*created);
  // Let go of after the owner (captures go in reverse order): tells that the
  // lane's end is over.
  struct Told {
    std::promise<std::thread::id> ended;
    ~Told() { ended.set_value(std::this_thread::get_id()); }
  };
  auto told = std::make_shared<Told>();
  auto ended = told->ended.get_future();
  std::function<int()> call = [told = std::move(told), owner = lane] { return 7; };
  boost::asio::io_context io;
  auto awaited = lane->run<int>(std::move(call));
  lane.reset();  // the call's copy is the last
  const auto result = testing::run_task(io, std::move(awaited));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(7, **result);
  ASSERT_EQ(std::future_status::ready, ended.wait_for(testing::kPatience));
  EXPECT_NE(std::this_thread::get_id(), ended.get());
}

class CapstashTransport : public ::testing::Test {
 protected:
  CapstashRpcTransport transport(std::optional<std::string> user,
                                 std::optional<std::string> password) {
    auto settings = parse_capstash_rpc_settings(
        "rpc://127.0.0.1:" + std::to_string(server.port()) + "/node", user, password, {});
    EXPECT_TRUE(settings);
    auto t = build_http_client(std::move(*settings));
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  HttpTestServer server;
};

TEST_F(CapstashTransport, RepliesBecomeResultsOrErrors) {
  const struct {
    testing::ScriptedResponse response;
    std::optional<json> result;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {respond(200, R"({"result":{"height":7},"error":null,"id":"1"})"), json{{"height", 7}}, ""},
      {respond(200, R"({"error":null,"id":"1"})"),
       {},
       "CapStash RPC getblocktemplate response is missing result"},
      {respond(200, "<html>"), {}, "Invalid CapStash RPC JSON response for getblocktemplate: "},
      {respond(500, R"({"error":{"code":-8}})"),
       {},
       R"(CapStash RPC getblocktemplate HTTP 500 Internal Server Error: {"error":{"code":-8}})"},
      {respond(401, "go away"),
       {},
       "CapStash RPC unauthorized; pass --rpc-user and --rpc-pass or set "
       "CAPSTASH_RPC_USER/CAPSTASH_RPC_PASSWORD"},
  };
  auto t = transport("u", "p@ss");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body);
    server.script("/node", {c.response});
    const auto r = capstash_rpc_call(t, "getblocktemplate", json::array());
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->result, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      EXPECT_EQ(r.error().message.find("p@ss"), std::string::npos);
    }
  }
  const auto headers = server.last_request_headers();
  EXPECT_EQ(headers.at("authorization"), "Basic dTpwQHNz");  // u:p@ss
  EXPECT_EQ(headers.at("content-type"), "application/json");
}

TEST_F(CapstashTransport, NoAuthorizationWithoutBothCredentials) {
  server.script("/node", {respond(200, R"({"result":null})")});
  auto t = transport("u", std::nullopt);
  const auto r = capstash_rpc_call(t, "submitblock", json::array());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, json(nullptr));
  EXPECT_FALSE(server.last_request_headers().contains("authorization"));
}

TEST_F(CapstashTransport, ReplyIsBounded) {
  server.script("/node", {respond(200, std::string(kMaxRpcReply + 1, ' '))});
  auto t = transport("u", "p");
  const auto r = capstash_rpc_call(t, "getblocktemplate", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CapStash RPC getblocktemplate response is larger than 32 MiB");
}

// A request that cannot get its memory is never sent: the call fails as
// unanswered, so that its block may go again, and the next request goes out.
TEST_F(CapstashTransport, ARequestWithoutMemoryIsNotSentAndCountsAsUnanswered) {
  server.script("/node", {respond(200, R"({"result":null,"error":null,"id":"1"})")});
  auto t = transport("u", "p");
  const RequestBody no_memory = [](std::uint64_t) -> std::string { throw std::bad_alloc(); };
  const auto unsent = capstash_rpc_exchange(t, "submitblock", no_memory);
  ASSERT_FALSE(unsent.answer);
  EXPECT_EQ(unsent.answer.error().message, "CapStash RPC submitblock request could not get memory");
  EXPECT_FALSE(unsent.answered);
  EXPECT_EQ(server.total_requests(), 0);

  const RequestBody body = [](std::uint64_t id) {
    return capstash_rpc_body(id, "submitblock", json::array({"00"}));
  };
  const auto sent = capstash_rpc_exchange(t, "submitblock", body);
  ASSERT_TRUE(sent.answer) << sent.answer.error().message;
  EXPECT_TRUE(sent.answered);
  EXPECT_EQ(server.total_requests(), 1);
  EXPECT_EQ(json::parse(server.request_bodies().back()).at("params"), json::array({"00"}));
}

// A server error in words other than a JSON-RPC reply to the request is the
// page of a proxy whose node is down, JSON or not: no answer of the node, so
// the block may go again. bitcoind writes its JSON-RPC errors with HTTP 500,
// the request's id and an error with code and message: those are answers.
// The error texts are the same either way. Each request here has id "1".
TEST_F(CapstashTransport, AServerErrorWithoutAJsonRpcReplyIsNoAnswer) {
  const struct {
    testing::ScriptedResponse response;
    bool answered;
    std::string error;
  } cases[] = {
      {respond(502, "<html><h1>502 Bad Gateway</h1></html>"), false,
       "CapStash RPC submitblock HTTP 502 Bad Gateway: <html><h1>502 Bad Gateway</h1></html>"},
      {respond(503, ""), false, "CapStash RPC submitblock HTTP 503 Service Unavailable: "},
      {respond(504, "upstream timed out"), false,
       "CapStash RPC submitblock HTTP 504 Gateway Timeout: upstream timed out"},
      {respond(500, "Internal Server Error"), false,
       "CapStash RPC submitblock HTTP 500 Internal Server Error: Internal Server Error"},
      {respond(500, R"({"result":null,"error":)"), false,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":)"},
      {respond(502, R"(["result","error"])"), false,
       R"(CapStash RPC submitblock HTTP 502 Bad Gateway: ["result","error"])"},
      {respond(500, R"({"result":null,"error":{"code":-1,"message":"x"},"id":"1"})"), true,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":{"code":-1,"message":"x"},"id":"1"})"},
      // A proxy's JSON error pages.
      {respond(502, R"({"error": "upstream unavailable"})"), false,
       R"(CapStash RPC submitblock HTTP 502 Bad Gateway: {"error": "upstream unavailable"})"},
      {respond(503, R"({"error":"warming up","id":"1"})"), false,
       R"(CapStash RPC submitblock HTTP 503 Service Unavailable: {"error":"warming up","id":"1"})"},
      {respond(502, R"({"result":null,"error":{"code":502},"id":"1"})"), false,
       R"(CapStash RPC submitblock HTTP 502 Bad Gateway: {"result":null,"error":{"code":502},"id":"1"})"},
      // Replies to another request, or to none.
      {respond(500, R"({"result":null,"error":{"code":-1,"message":"x"},"id":"2"})"), false,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":{"code":-1,"message":"x"},"id":"2"})"},
      {respond(500, R"({"result":null,"error":{"code":-1,"message":"x"},"id":1})"), false,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":{"code":-1,"message":"x"},"id":1})"},
      {respond(500, R"({"result":null,"error":{"code":-1,"message":"x"}})"), false,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":{"code":-1,"message":"x"}})"},
      // The node's own replies.
      {respond(500, R"({"result":null,"error":null,"id":"1"})"), true,
       R"(CapStash RPC submitblock HTTP 500 Internal Server Error: {"result":null,"error":null,"id":"1"})"},
      {respond(404, "<html>not here</html>"), true,
       "CapStash RPC submitblock HTTP 404 Not Found: <html>not here</html>"},
      {respond(200, "<html>"), true, "Invalid CapStash RPC JSON response for submitblock: "},
  };
  auto t = transport("u", "p");
  const RequestBody body = [](std::uint64_t id) {
    return capstash_rpc_body(id, "submitblock", json::array({"00"}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.response.status) + " " + c.response.body);
    server.script("/node", {c.response});
    t.request_counter = 0;
    const auto outcome = capstash_rpc_exchange(t, "submitblock", body);
    EXPECT_EQ(c.answered, outcome.answered);
    ASSERT_FALSE(outcome.answer);
    EXPECT_TRUE(outcome.answer.error().message.starts_with(c.error))
        << outcome.answer.error().message;
  }
}

TEST_F(CapstashTransport, IdsCountUpAndWrap) {
  server.script("/node", {respond(200, R"({"result":1})")});
  auto t = transport("u", "p");
  t.request_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(capstash_rpc_call(t, "a", json::array()));
  EXPECT_EQ(t.request_counter, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(capstash_rpc_call(t, "a", json::array()));
  EXPECT_EQ(t.request_counter, 0u);
}

TEST(CapstashTransportOffline, ConnectionFailureIsTheClientsError) {
  testing::clear_proxy_environment();
  // Port 1 on loopback: nothing listens there.
  auto settings = parse_capstash_rpc_settings("rpc://127.0.0.1:1", "u", "p", {});
  ASSERT_TRUE(settings);
  auto t = build_http_client(std::move(*settings));
  ASSERT_TRUE(t);
  const auto r = capstash_rpc_call(*t, "getblocktemplate", json::array());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace drovik::capstash
