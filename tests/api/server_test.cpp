// The API's HTTP server on 127.0.0.1, driven by plain sockets.
#include "api/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/loop_clock.h"
#include "support/capture_logger.h"
#include "support/run_task.h"
#include "support/run_time.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client socket whose reads give up only when a hang ran out the
// tests' patience.
struct Client {
  // `from`: the loopback address the connection comes from.
  explicit Client(std::uint16_t port, const char* from = nullptr) : socket(io) {
    if (from != nullptr) {
      socket.open(tcp::v4());
      socket.bind({asio::ip::make_address(from), 0});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{std::chrono::seconds(drovik::testing::kPatience).count(), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
  // Waits until the server on `port` has read all that was sent.
  bool read_by_server(std::uint16_t port) {
    const auto mine = socket.local_endpoint().port();
    return drovik::testing::eventually([&] { return test::tcp_all_read(mine, port); });
  }
  // Waits until the server's end has acknowledged all that was sent: it is
  // there to read, whether or not the server took the connection yet.
  bool delivered() {
    const auto mine = socket.local_endpoint().port();
    const auto theirs = socket.remote_endpoint().port();
    return drovik::testing::eventually(
        [&] { return test::tcp_row(mine, theirs).queues.starts_with("00000000:"); });
  }
  // Everything until the peer closes (or the read time-out).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  // True when the server closes the connection (before the read time-out)
  // without sending anything.
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  // One reply whose head ends with an empty line and whose body is `body_size` bytes.
  std::string read_reply(std::size_t body_size = 0) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      if (socket.read_some(asio::buffer(&c, 1), ec) != 1) return out;
      out.push_back(c);
    }
    std::string body(body_size, '\0');
    if (body_size > 0) asio::read(socket, asio::buffer(body));
    return out + body;
  }
  // One reply with as many body bytes as its Content-Length says.
  std::string read_sized_reply() {
    const std::string head = read_reply();
    const std::string name = "Content-Length: ";
    const auto at = head.find(name);
    if (at == std::string::npos) return head;
    std::string body(std::stoul(head.substr(at + name.size())), '\0');
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(body), ec);
    return head + body;
  }
  asio::io_context io;
  tcp::socket socket;
};

// `close`: the request asks the server to close the connection after its answer.
std::string token_request(const std::string& token, bool close = false) {
  return std::string("GET /health HTTP/1.1\r\nHost: x\r\n") +
         (close ? "Connection: close\r\n" : "") + "Authorization: Bearer " + token + "\r\n\r\n";
}

using Started = Expected<std::unique_ptr<ApiTask>>;

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Started>> start_wrapped(ApiSettings settings,
                                                      std::shared_ptr<ShutdownSignal> shutdown,
                                                      ApiServerOptions options = {}) {
  auto state = new_api_state(ApiInfo());
  auto started = co_await start_api_server(std::move(settings), std::move(state),
                                           std::move(shutdown), options);
  co_return std::optional<Started>(std::move(started));
}

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

class ApiServerTest : public ::testing::Test {
 protected:
  void start(ApiServerOptions options = {}, std::optional<std::string> token = std::nullopt) {
    ApiSettings settings{"127.0.0.1", std::move(token), 0, true};
    auto started =
        asio::co_spawn(io_, start_wrapped(settings, shutdown_, options), asio::use_future);
    // Several threads, as in production: connections run side by side.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    auto task = *started.get();
    ASSERT_TRUE(task) << task.error().message;
    task_ = std::move(*task);
    for (const auto& line : logger_.lines()) {
      const std::string prefix = "HTTP stats API listening on http://127.0.0.1:";
      if (line.message.rfind(prefix, 0) == 0) {
        EXPECT_EQ("drovik::api", line.target);
        port_ = static_cast<std::uint16_t>(std::stoi(line.message.substr(prefix.size())));
      }
    }
    ASSERT_NE(0, port_);
  }
  // Shuts the server down and returns how its task ended.
  ApiTaskOutcome stop() {
    shutdown_->begin_shutdown();
    auto done = asio::co_spawn(io_, task_->wait(), asio::use_future);
    EXPECT_EQ(std::future_status::ready, done.wait_for(drovik::testing::kPatience));
    return done.get();
  }
  void TearDown() override {
    if (!shutdown_->is_shutting_down() && task_) stop();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  // Holds every server thread until the returned handle goes: the server
  // accepts and reads nothing meanwhile, while the kernel still takes
  // connections and data for it.
  std::shared_ptr<void> hold_server() {
    struct Hold {
      std::promise<void> release;
      ~Hold() { release.set_value(); }
    };
    auto hold = std::make_shared<Hold>();
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    const std::shared_future<void> released = hold->release.get_future().share();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      asio::post(io_, [released, held] {
        ++*held;
        released.wait();
      });
    }
    EXPECT_TRUE(drovik::testing::eventually([&] { return *held == threads_.size(); }));
    return hold;
  }
  // Stops the server so that `start` can run it afresh.
  void stop_for_restart() {
    TearDown();
    shutdown_ = std::make_shared<ShutdownSignal>();
    task_.reset();
    port_ = 0;
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
  }

  drovik::testing::CaptureLogger logger_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::unique_ptr<ApiTask> task_;
  std::uint16_t port_ = 0;
};

TEST_F(ApiServerTest, UnknownPathsAndMethodsAreRefusedBeforeAnyHandler) {
  start();
  struct Case {
    std::string request;
    std::string status;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {"Content-Length: 0"}},
      {"GET /drovik/v1/stats/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
      {"GET /Health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
      {"GET /%68ealth HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
      {"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", {}},
      {"POST /1/summary HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed",
       {"Allow: GET, HEAD", "Content-Length: 0"}},
      {"DELETE /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", {}},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.request);
    const std::string reply = client.read_reply();
    EXPECT_EQ(c.status, status_line(reply)) << c.request;
    for (const auto& h : c.headers) EXPECT_NE(std::string::npos, reply.find(h)) << reply;
  }
}

TEST_F(ApiServerTest, HeadIsGetWithoutBodyAndTheQueryIsIgnored) {
  start();
  for (const char* path : {"/", "/health", "/drovik/v1/stats"}) {
    Client get(port_);
    get.send(std::string("GET ") + path + "?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = get.read_all();
    Client head(port_);
    head.send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string headed = head.read_all();
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head_end) << got;
    EXPECT_EQ(got.substr(0, head_end + 4), headed) << path;
    EXPECT_NE("404", status_line(got).substr(9, 3)) << path;
  }
}

TEST_F(ApiServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  Client client(port_);
  for (int i = 0; i < 3; ++i) {
    client.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(client.read_reply())) << i;
  }
}

TEST_F(ApiServerTest, OversizedOrMalformedRequestsAreAnsweredAndClosed) {
  ApiServerOptions options;
  options.max_head_bytes = 512;
  options.max_head_fields = 8;
  options.max_body_bytes = 16;
  start(options);
  std::string many_fields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 9; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {many_fields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, status] : cases) {
    Client client(port_);
    client.send(request);
    const std::string reply = client.read_all();  // ends: the server closed
    EXPECT_EQ(status, status_line(reply)) << request.substr(0, 40);
  }
}

TEST_F(ApiServerTest, SlowRequestsAndIdleConnectionsTimeOut) {
  ApiServerOptions options;
  options.request_timeout = 200ms;
  start(options);
  // The limit starts at the accept: what the clients send is in before it,
  // so only the limit ends the partial request and the idle connection.
  auto held = hold_server();
  Client silent(port_);
  Client partial(port_);
  partial.send("GET / HTTP/1.1\r\nHo");
  Client idle(port_);
  idle.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(partial.delivered());
  ASSERT_TRUE(idle.delivered());
  held.reset();
  EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(idle.read_reply()));
  // Closed by the server, not ended by the reads' patience.
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
}

// Over the limit, in all or for one peer, the connection that has waited
// longest without a whole request makes room for the newcomer: idle
// connections from 127.0.0.1, or ones whose body trickles in, do not lock
// local monitors out.
TEST_F(ApiServerTest, OverTheLimitTheLongestWaitingConnectionMakesRoom) {
  const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string slow_body = "GET /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab";
  struct Case {
    const char* what;
    std::size_t max_connections;
    std::size_t per_address;
    std::vector<const char*> idle_from;  // connected in this order
    const char* newcomer;
    std::size_t closed;  // the first this many idle ones are closed
    std::string sent;    // by each idle one once connected
    std::string rest;    // by the newest idle one, to finish a request
  };
  const Case cases[] = {
      {"all slots", 3, 16, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, "127.0.0.5", 1, "", request},
      {"one peer's slots",
       64,
       2,
       {"127.0.0.2", "127.0.0.3", "127.0.0.2"},
       "127.0.0.2",
       1,
       "",
       request},
      {"twenty idle from loopback", 64, 16, std::vector<const char*>(20, "127.0.0.1"), "127.0.0.1",
       5, "", request},
      {"slow bodies in all slots",
       3,
       16,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       "127.0.0.5",
       1,
       slow_body,
       "cd"},
      {"slow bodies in one peer's slots",
       64,
       2,
       {"127.0.0.2", "127.0.0.2"},
       "127.0.0.2",
       1,
       slow_body,
       "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiServerOptions options;
    options.max_connections = c.max_connections;
    options.max_connections_per_address = c.per_address;
    stop_for_restart();
    start(options, "right-token");
    std::vector<std::unique_ptr<Client>> idle;
    for (const char* from : c.idle_from) {
      idle.push_back(std::make_unique<Client>(port_, from));
      if (!c.sent.empty()) idle.back()->send(c.sent);
    }
    // The server has read the heads sent.
    if (!c.sent.empty()) {
      for (auto& client : idle) ASSERT_TRUE(client->read_by_server(port_));
    }
    Client newcomer(port_, c.newcomer);
    newcomer.send(token_request("right-token"));
    EXPECT_EQ("HTTP/1.1 200 OK", status_line(newcomer.read_reply()));
    for (std::size_t i = 0; i < c.closed; ++i) EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
    idle.back()->send(c.rest);  // the newest idle one is still served
    EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(idle.back()->read_reply()));
  }
}

// Wrong tokens are answered later and later (up to the cap), one WARN line
// tells; the right token is not held back. The holds run on a clock the test
// moves: each answer comes exactly when its delay has passed, not before.
TEST_F(ApiServerTest, RefusedTokensAreAnsweredLateAndReported) {
  auto hold = std::make_shared<ManualLoopClock>();
  ApiServerOptions options;
  options.refusal.delay = 100ms;
  options.refusal.delay_cap = 800ms;
  options.hold_clock = hold;
  options.clock = [hold] { return hold->now(); };
  start(options, "right-token");
  Client client(port_);
  const std::chrono::milliseconds delays[] = {100ms, 200ms, 400ms, 800ms, 800ms};
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    client.send(token_request("wrong-token"));
    ASSERT_TRUE(drovik::testing::eventually([&] { return hold->sleepers() == 1; }));
    hold->advance(delay - 1ns);
    ASSERT_EQ(1u, hold->sleepers()) << "answered before its delay";
    hold->advance(1ns);
    ASSERT_EQ(0u, hold->sleepers()) << "held longer than its delay";  // capped, not doubled on
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(client.read_reply(35)));
  }
  // Answered with the clock standing still: not held at all.
  client.send(token_request("right-token"));
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(client.read_reply()));
  EXPECT_EQ(0u, hold->sleepers());
  int reports = 0;
  for (const auto& line : logger_.lines()) {
    if (line.message.find("invalid bearer token") == std::string::npos) continue;
    ++reports;
    EXPECT_EQ(log::Level::Warn, line.level);
    EXPECT_EQ("drovik::api", line.target);
    EXPECT_EQ(std::string::npos, line.message.find("wrong-token"));
  }
  EXPECT_EQ(1, reports);
}

// Wrong tokens held back in every slot keep the guesses slow, but do not lock
// out a peer that showed the right token lately: it goes ahead of the table,
// into a few slots of its own. Anyone else is still closed at once.
TEST_F(ApiServerTest, ARecentRightTokenGoesAheadOfHeldRefusals) {
  auto clock_reads = std::make_shared<std::atomic<int>>(0);
  ApiServerOptions options;
  options.max_connections = 4;
  options.reserved_connections = 2;
  options.refusal.delay = 60s;  // held until the stop
  options.refusal.delay_cap = 60s;
  options.report_check = 1h;
  options.drain_timeout = 100ms;
  // Each refused token reads the clock once its whole request is in.
  options.clock = [clock_reads] {
    ++*clock_reads;
    return std::chrono::steady_clock::now();
  };
  start(options, "right-token");
  // A monitor's visit: its requests on one connection, the last asking for
  // the close, and that close seen, so its slot is free for the next step.
  const auto visit = [&](int requests) {
    Client monitor(port_, "127.0.0.1");
    std::string text;
    for (int i = 1; i < requests; ++i) text += token_request("right-token");
    text += token_request("right-token", true);
    monitor.send(text);
    for (int i = 0; i < requests; ++i)
      EXPECT_EQ("HTTP/1.1 200 OK", status_line(monitor.read_sized_reply())) << i;
    EXPECT_TRUE(monitor.closed_by_peer());
  };
  visit(1);
  const int before = clock_reads->load();
  std::vector<std::unique_ptr<Client>> guessers;
  for (int i = 2; i <= 5; ++i) {
    guessers.push_back(std::make_unique<Client>(port_, fmt::format("127.0.0.{}", i).c_str()));
    guessers.back()->send(token_request("wrong-token"));
  }
  ASSERT_TRUE(drovik::testing::eventually([&] { return clock_reads->load() >= before + 4; }));

  Client stranger(port_, "127.0.0.6");
  stranger.send(token_request("right-token"));
  EXPECT_TRUE(stranger.closed_by_peer());
  for (int i = 0; i < 3; ++i) visit(2);  // one after another, keep-alive included
  // The reserve is bounded too: with both its slots held by refusals, a
  // further connection from the trusted peer is closed. Each held connection
  // reads the clock at its admission and at its refusal; the second comes
  // once the first is held, as one still waiting for its request would be
  // the newcomer's to take.
  const int reserve_before = clock_reads->load();
  Client held_a(port_, "127.0.0.1");
  held_a.send(token_request("wrong-token"));
  ASSERT_TRUE(
      drovik::testing::eventually([&] { return clock_reads->load() >= reserve_before + 2; }));
  Client held_b(port_, "127.0.0.1");
  held_b.send(token_request("wrong-token"));
  ASSERT_TRUE(
      drovik::testing::eventually([&] { return clock_reads->load() >= reserve_before + 4; }));
  Client third(port_, "127.0.0.1");
  third.send(token_request("right-token"));
  EXPECT_TRUE(third.closed_by_peer());
}

// Wrong tokens from many addresses in turn: one WARN line a minute for all of
// them, with the counts and the busiest peer.
TEST_F(ApiServerTest, RotatingAddressesGetOneReportAMinute) {
  auto seconds = std::make_shared<std::atomic<int>>(0);
  const auto base = std::chrono::steady_clock::now();
  ApiServerOptions options;
  options.refusal.delay = 1ms;
  options.refusal.delay_cap = 20ms;
  options.refusal.budget_spacing = 5ms;
  options.clock = [seconds, base] { return base + std::chrono::seconds(seconds->load()); };
  start(options, "right-token");
  const auto refuse = [&](const std::string& from) {
    Client client(port_, from.c_str());
    client.send(token_request("wrong-token"));
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status_line(client.read_reply(35))) << from;
  };
  for (int i = 2; i <= 21; ++i) refuse(fmt::format("127.0.0.{}", i));
  refuse("127.0.0.9");
  refuse("127.0.0.9");
  *seconds = 61;
  refuse("127.0.0.9");
  std::vector<std::string> reports;
  for (const auto& line : logger_.lines()) {
    if (line.message.find("invalid bearer token") == std::string::npos) continue;
    EXPECT_EQ(log::Level::Warn, line.level);
    reports.push_back(line.message);
  }
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(
      "Refused 1 API request(s) with a missing or invalid bearer token since the last report, "
      "from 1 peer(s), most from 127.0.0.2 (1); the latest answer waits 1 ms",
      reports[0]);
  EXPECT_EQ(
      "Refused 22 API request(s) with a missing or invalid bearer token since the last report, "
      "from 19 peer(s), most from 127.0.0.9 (4); the latest answer waits 8 ms",
      reports[1]);
}

// A stop does not wait for a held-back refusal.
TEST_F(ApiServerTest, ShutdownCutsARefusalDelayShort) {
  ApiServerOptions options;
  options.refusal.delay = 10 * drovik::testing::kPatience;
  options.refusal.delay_cap = options.refusal.delay;
  options.drain_timeout = 200ms;
  start(options, "right-token");
  Client client(port_);
  client.send(token_request("wrong-token"));
  ASSERT_TRUE(client.read_by_server(port_));
  const auto begin = std::chrono::steady_clock::now();
  const ApiTaskOutcome outcome = stop();
  EXPECT_TRUE(outcome.result);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, drovik::testing::kPatience);
  EXPECT_EQ("", client.read_all());
}

TEST_F(ApiServerTest, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  // Only closing them at once ends the stop within the tests' patience.
  ApiServerOptions options;
  options.request_timeout = 10 * drovik::testing::kPatience;
  options.drain_timeout = options.request_timeout;
  start(options);
  Client idle(port_);
  idle.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(idle.read_reply()));
  Client fresh(port_);  // accepted, nothing sent yet
  const auto begin = std::chrono::steady_clock::now();
  const ApiTaskOutcome outcome = stop();
  EXPECT_FALSE(outcome.crash);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ("", idle.read_all());
  EXPECT_EQ("", fresh.read_all());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, drovik::testing::kPatience);
  EXPECT_THROW(Client late(port_), boost::system::system_error);
}

TEST_F(ApiServerTest, ShutdownBeforeTheServerWaitsStillStopsIt) {
  shutdown_->begin_shutdown();
  start();
  auto done = asio::co_spawn(io_, task_->wait(), asio::use_future);
  ASSERT_EQ(std::future_status::ready, done.wait_for(drovik::testing::kPatience));
  EXPECT_TRUE(done.get().result);
}

TEST_F(ApiServerTest, ARequestInFlightFinishesAfterTheShutdown) {
  ApiServerOptions options;
  options.drain_timeout = drovik::testing::kPatience;
  start(options);
  Client slow(port_);
  slow.send("GET /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_TRUE(slow.read_by_server(port_));  // the head is in; the body is not
  shutdown_->begin_shutdown();
  // The server took the stop: it accepts no more, and has told the connections.
  ASSERT_TRUE(drovik::testing::eventually([&] {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return ec == asio::error::connection_refused;
  }));
  slow.send("cd");
  const std::string reply = slow.read_all();
  EXPECT_EQ("HTTP/1.1 404 Not Found", status_line(reply));
  EXPECT_NE(std::string::npos, reply.find("Connection: close")) << reply;
}

TEST(ApiServerStart, BindFailuresAndTheListeningLine) {
  drovik::testing::CaptureLogger logger;
  asio::io_context io;
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto run = [&](ApiSettings settings) {
    auto f = asio::co_spawn(io, start_wrapped(settings, shutdown), asio::use_future);
    drovik::testing::run_io_until(io, [&] { return f.wait_for(0s) == std::future_status::ready; });
    return *f.get();
  };
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = taken.local_endpoint().port();
  auto in_use = run({"127.0.0.1", std::nullopt, busy, true});
  ASSERT_FALSE(in_use);
  EXPECT_EQ("Address already in use", in_use.error().message);

  // The empty label makes the C library answer "no such name" itself, with no
  // name server asked, so the outcome is the same offline.
  auto unknown = run({"no-such-host..invalid", std::nullopt, 0, true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ("could not resolve to any address", unknown.error().message);

  auto local = run({"localhost", std::nullopt, 0, true});
  ASSERT_TRUE(local) << local.error().message;
  auto v6 = run({"::1", std::nullopt, 0, true});
  const auto lines = logger.lines();
  ASSERT_FALSE(lines.empty());
  const std::string text = lines.front().message;
  EXPECT_TRUE(text.rfind("HTTP stats API listening on http://127.0.0.1:", 0) == 0 ||
              text.rfind("HTTP stats API listening on http://[::1]:", 0) == 0)
      << text;
  EXPECT_EQ(std::string::npos, text.find(":0")) << text;
  if (v6) {
    EXPECT_EQ(0u, lines.back().message.rfind("HTTP stats API listening on http://[::1]:", 0));
  }
  shutdown->begin_shutdown();
  io.restart();
  io.run_for(2s);
}

TEST(BindCandidates, LocalhostWithoutTokenBindsOnlyLoopback) {
  const tcp::endpoint lan{asio::ip::make_address("192.168.1.5"), 1};
  const tcp::endpoint v4{asio::ip::make_address("127.0.0.1"), 1};
  const tcp::endpoint v6{asio::ip::make_address("::1"), 1};
  using List = std::vector<tcp::endpoint>;
  struct Case {
    ApiSettings settings;
    List resolved;
    std::optional<List> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {{"LOCALHOST", std::nullopt, 1, true}, {lan, v6, v4}, List{v6, v4}},
      {{"localhost", std::nullopt, 1, true}, {lan}, std::nullopt},
      {{"localhost", std::nullopt, 1, true}, {}, List{}},
      {{"localhost", "t", 1, true}, {lan, v4}, List{lan, v4}},
      {{"myhost", "t", 1, true}, {lan}, List{lan}},
  };
  for (const auto& c : cases) {
    auto got = bind_candidates(c.settings, c.resolved);
    if (!c.expected) {
      ASSERT_FALSE(got) << c.settings.bind;
      EXPECT_EQ(
          "HTTP API bind address localhost is not loopback; pass --api-token before "
          "exposing the API remotely",
          got.error().message);
    } else {
      ASSERT_TRUE(got) << c.settings.bind;
      EXPECT_EQ(*c.expected, *got) << c.settings.bind;
    }
  }
}

TEST(EndpointText, BracketsForIpv6) {
  EXPECT_EQ("127.0.0.1:42330", endpoint_text({asio::ip::make_address("127.0.0.1"), 42330}));
  EXPECT_EQ("[::1]:8080", endpoint_text({asio::ip::make_address("::1"), 8080}));
}

}  // namespace
}  // namespace drovik::api
