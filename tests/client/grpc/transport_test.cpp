#include "client/grpc/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/eventually.h"
#include "support/fake_grpc_node.h"
#include "support/raw_http2_node.h"
#include "support/run_time.h"
#include "support/silent_listener.h"

namespace drovik::client::grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawHttp2Node;

asio::awaitable<Status> open_and_drop(std::string url, StreamOptions options = {}) {
  auto [tx, rx] = make_channel<::protowire::VecnodMessage>(1);
  auto stream = co_await open_node_stream(std::move(url), std::move(rx), std::move(options));
  if (!stream) co_return stream.error();
  co_return ok_status();
}

// Opens the stream and reads it until it ends: the error of the open or of
// the end (a normal end too). The request side stays open all along, as a
// session's does.
asio::awaitable<Status> read_to_the_end(std::string url, StreamOptions options) {
  auto [tx, rx] = make_channel<::protowire::VecnodMessage>(1);
  auto stream = co_await open_node_stream(std::move(url), std::move(rx), std::move(options));
  if (!stream) co_return stream.error();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto read = (*stream)->try_read();
    if (std::holds_alternative<StreamEnd>(read)) co_return Error{"the stream ended normally"};
    if (auto* status = std::get_if<protowire::GrpcStatus>(&read))
      co_return Error{format_grpc_status(*status)};
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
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

// Answers no gRPC library sends, from a node or anything in its path: each
// ends the stream with an error. Trailers without a status aborted the
// process inside the library; a stream the node ended without any left the
// session waiting for ever.
TEST(GrpcStream, AnswersWithoutAStatusEndTheStreamWithAnError) {
  const struct {
    const char* label;
    RawHttp2Node::Answer answer;
    std::chrono::milliseconds end_wait;
    const char* text;
  } rows[] = {
      {"trailers without a status", RawHttp2Node::Answer::TrailersWithoutStatus, 5000ms,
       "status: Unknown, message: \"No status received\""},
      {"headers alone without a status", RawHttp2Node::Answer::HeadersOnlyWithoutStatus, 5000ms,
       "status: Unknown, message: \"No status received\""},
      // No status can follow these: the end wait alone decides how soon.
      {"message cut by the end of the stream", RawHttp2Node::Answer::CutMessage, 100ms,
       "status: Unavailable, message: \"the node ended its stream without a status\""},
      {"empty end of the stream", RawHttp2Node::Answer::EmptyEndOfStream, 100ms,
       "status: Unavailable, message: \"the node ended its stream without a status\""},
  };
  testing::RunTime runtime(4);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    RawHttp2Node node(row.answer);
    StreamOptions options;
    options.end_wait = row.end_wait;
    testing::Listening reading(runtime, read_to_the_end(node.url(), options));
    ASSERT_TRUE(reading.ended_within(testing::kPatience));
    const Status status = reading.stop();
    ASSERT_FALSE(status);
    EXPECT_EQ(row.text, status.error().message);
    EXPECT_EQ(1, node.calls());
  }
}

// A peer that answers SETTINGS and then junk: the open fails at once, and
// the library does not reconnect to it over and over meanwhile (it did about
// 23 times a second, for as long as the headers were waited for).
TEST(GrpcConnect, APeerAnsweringJunkFailsTheOpenWithoutReconnecting) {
  RawHttp2Node node(RawHttp2Node::Answer::JunkAfterSettings);
  testing::RunTime runtime(2);
  StreamOptions options;
  options.connect_timeout = testing::kPatience;
  options.header_timeout = testing::kPatience;
  const Status status = runtime.run(open_and_drop(node.url(), options));
  ASSERT_FALSE(status);
  EXPECT_EQ(std::string::npos, status.error().message.find("timed out")) << status.error().message;
  EXPECT_LE(node.accepted(), 2);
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

// The opening is cancelled (the session ends, the program stops) just as the
// call starts: the wait for the node's headers then throws at once. The call
// must end with it. It was left holding the call, which gRPC then never
// reported done, and the run time's end waited for it until its limit.
TEST(GrpcStream, AnOpeningCancelledAsItsCallStartsEndsTheCall) {
  RawHttp2Node node(RawHttp2Node::Answer::Silence);
  asio::thread_pool pool(2);
  asio::cancellation_signal cancel;
  StreamOptions options;
  options.header_timeout = testing::kPatience;  // only the cancel ends the wait
  // Runs in the opening's own frame, right before the call starts.
  options.on_connected = [&cancel] { cancel.emit(asio::cancellation_type::terminal); };
  auto opened = asio::co_spawn(asio::make_strand(pool), open_and_drop(node.url(), options),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(std::future_status::ready, opened.wait_for(testing::kPatience));
  EXPECT_THROW(opened.get(), boost::system::system_error);
  // The cancel may reach gRPC before the call's headers leave: at most one call.
  EXPECT_LE(node.calls(), 1);
  ASSERT_TRUE(testing::eventually([] { return live_node_calls() == 0; }));
  pool.join();
}

}  // namespace
}  // namespace drovik::client::grpc
