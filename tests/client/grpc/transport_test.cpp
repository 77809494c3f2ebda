#include "client/grpc/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_grpc_node.h"
#include "support/run_time.h"
#include "support/silent_listener.h"

namespace drovik::client::grpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<Status> open_and_drop(std::string url) {
  auto [tx, rx] = make_channel<::protowire::VecnodMessage>(1);
  auto stream = co_await open_node_stream(std::move(url), std::move(rx));
  if (!stream) co_return stream.error();
  co_return ok_status();
}

TEST(GrpcTarget, UrlsAndTargets) {
  struct Case {
    const char* url;
    const char* target;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:16110", "127.0.0.1:16110"},
      {"http://node.example:1/", "node.example:1"},
      {"http://[::1]:16110", "[::1]:16110"},
      {"http://node.example", "node.example:80"},
      {"http://", nullptr},
      {"grpc://127.0.0.1:1", nullptr},
      {"http://host:port", nullptr},
      {"http://host:70000", nullptr},
      {"http://ho st:1", nullptr},
      {"http://user@host:1", nullptr},
      {"http://host:1/path", nullptr},
      {"http://[::1:5", nullptr},
      {"http://host:", nullptr},
  };
  for (const auto& c : cases) {
    auto target = grpc_target_from_url(c.url);
    if (c.target) {
      ASSERT_TRUE(target) << c.url;
      EXPECT_EQ(c.target, *target);
    } else {
      ASSERT_FALSE(target) << c.url;
      EXPECT_EQ(std::string("invalid URI: \"") + c.url + "\"", target.error().message);
    }
  }
}

TEST(GrpcStatusText, NamesTheCodeAndEscapesTheMessage) {
  EXPECT_EQ("status: Unimplemented, message: \"no\\nway\"", format_grpc_status({12, "no\nway"}));
  EXPECT_EQ("status: Unknown, message: \"\"", format_grpc_status({99, ""}));
  // The node's (or a proxy's) text: bounded, an echoed Authorization value blanked.
  EXPECT_EQ("status: Unauthenticated, message: \"Authorization: ***\\r\\nHost: h\"",
            format_grpc_status({16, "Authorization: Basic eDp5\r\nHost: h"}));
  EXPECT_EQ("status: Internal, message: \"" + std::string(512, 'x') + "\xE2\x80\xA6\"",
            format_grpc_status({13, std::string(5000, 'x')}));
}

// Cancelled while a peer that accepts TCP and never speaks HTTP/2 holds the
// connect: the connect's state watch is still due then, and gRPC aborted the
// process when its queue went undrained. The cancels fall at different
// points of the watch's few-millisecond ticks.
TEST(GrpcConnect, CancelledWhileASilentPeerHoldsItEndsCleanly) {
  testing::RunTime runtime(4);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    testing::SilentListener peer;
    testing::Listening connecting(runtime,
                                  open_and_drop("http://127.0.0.1:" + std::to_string(peer.port())));
    ASSERT_TRUE(testing::eventually([&] { return peer.accepted() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(run));
    (void)connecting.stop();
  }
  EXPECT_EQ(0, live_node_calls());
}

// The owner's task ends with its stream while gRPC has yet to report the
// call's end, which it does on a thread of its own: the owner's run time
// (here a thread pool's join) waits for that end. It was posted into a run
// time already gone, and at exit touched statics already destroyed.
TEST(GrpcStream, TheRunTimeOfItsOwnerWaitsForTheCallsEnd) {
  testing::FakeGrpcNode node;
  node.set_responder(
      [](const ::protowire::VecnodMessage&) { return std::vector<testing::NodeReply>{}; });
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    asio::thread_pool pool(2);
    auto opened =
        asio::co_spawn(asio::make_strand(pool), open_and_drop(node.url()), asio::use_future);
    ASSERT_EQ(std::future_status::ready, opened.wait_for(testing::kPatience));
    EXPECT_TRUE(opened.get());
    pool.join();
    EXPECT_EQ(0, live_node_calls());
  }
}

}  // namespace
}  // namespace drovik::client::grpc
