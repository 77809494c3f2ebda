// Sessions over real loopback connections to the fake pool.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/stratum/session_support.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/fake_pool.h"

namespace drovik::stratum {
namespace {

using namespace test;
using drovik::test::FakePool;
using drovik::test::FakePoolScript;
using pow::Algorithm;
using testing::CaptureConsole;
using testing::CaptureLogger;
using Level = log::Level;

std::uint16_t closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

StratumTiming recording_sleep(std::shared_ptr<std::vector<Clock::duration>> waits) {
  StratumTiming timing;
  timing.sleep = [waits](Clock::duration d) -> asio::awaitable<void> {
    waits->push_back(d);
    co_return;
  };
  return timing;
}

TEST(StratumConnect, BacksOffTenTwentyFortyEightyThenFails) {
  for (const bool quiet : {false, true}) {
    CaptureLogger logger;
    RunTime runtime;
    auto waits = std::make_shared<std::vector<Clock::duration>>();
    StratumConnectOptions options;
    options.server = fmt::format("127.0.0.1:{}/rig1", closed_port());
    options.password = "secret";
    options.quiet = quiet;
    options.timing = recording_sleep(waits);
    auto client = runtime.run(connect_stratum(std::move(options)));
    ASSERT_FALSE(client);
    EXPECT_EQ("Failed to connect after 5 retries: Connection refused", client.error().message);
    const std::vector<Clock::duration> expected{10s, 20s, 40s, 80s};
    EXPECT_EQ(expected, *waits);
    int connecting = 0;
    int retrying = 0;
    for (const auto& line : logger.lines()) {
      if (line.message.starts_with("Connecting to 127.0.0.1:")) {
        ++connecting;
        EXPECT_NE(std::string::npos,
                  line.message.find(
                      fmt::format("(worker: rig1, password: true, attempt {}/5)", connecting)));
        EXPECT_EQ(std::string::npos, line.message.find("secret"));
      }
      retrying += line.message.starts_with(
          "Connection failed for worker rig1: Connection refused. Retrying in ");
    }
    EXPECT_EQ(quiet ? 0 : 5, connecting);
    EXPECT_EQ(4, retrying);
    EXPECT_TRUE(logger.contains(Level::Warn, "Retrying in 80 seconds..."));
  }
}

// A connected session with a miner that has no workers.
struct PoolSession {
  explicit PoolSession(FakePool& pool, Algorithm algorithm = Algorithm::Memhash) {
    client = connect_to(runtime, pool.host_port(), algorithm);
    miner.emplace(
        miner::create_miner(make_channel<pow::MiningBlock>(1).first, miner::MinerConfig{}));
    commands.emplace(miner->command_cell.new_receiver());
  }
  ~PoolSession() {
    client.reset();
    if (miner) miner::close_miner(std::move(*miner));
  }

  RunTime runtime;
  std::unique_ptr<StratumClient> client;
  std::optional<miner::Miner> miner;
  std::optional<miner::WorkerCommandReceiver> commands;
};

TEST(StratumSession, JobsFromThePoolReachTheMiner) {
  CaptureLogger logger;
  FakePoolScript script;
  script.after_authorize = {R"({"id":null,"method":"mining.set_difficulty","params":[1]})",
                            R"({"id":null,"method":"mining.notify","params":["n1",[1,2,3,4],5]})"};
  FakePool pool(script);
  PoolSession session(pool);
  ASSERT_TRUE(session.client);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; }));
  // The answers and the job are in flight; startup_sync takes whatever has arrived.
  ASSERT_NO_FATAL_FAILURE(sync_until_job(session.runtime, *session.client, *session.miner));
  EXPECT_EQ("n1", std::get<pow::PoolJob>(*session.client->current_job()).job_id);
  // The pool ends the connection: listen ends with the reason.
  pool.close_connections();
  auto ended = session.runtime.run(session.client->listen(*session.miner));
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum connection closed", ended.error().message);
  EXPECT_TRUE(logger.contains(Level::Warn, "Stratum connection closed for worker rig1"));
}

// What the pool sends that ends a session; the loop then reconnects.
TEST(StratumSession, FaultsEndListenWithTheirReason) {
  struct Case {
    std::string line;
    std::string error_start;
  };
  const Case cases[] = {
      {"this is not json", "JSON parse error: "},
      {std::string(2 * 1024 * 1024, 'x'), "Line too long"},
      {R"({"id":1,"result":false,"error":null})", "Pool refused authorize for worker rig1"},
      {R"({"id":null,"result":null,"error":[24,"unauthorized worker",null]})", ""},
  };
  for (const auto& c : cases) {
    CaptureLogger logger;
    FakePoolScript script;
    script.answer_authorize = false;
    script.subscribe_result = nullptr;
    FakePool pool(script);
    PoolSession session(pool);
    ASSERT_TRUE(session.client);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; }));
    pool.send(c.line);
    if (c.error_start.empty()) {
      // An error without an id is only logged: the pool closes next.
      pool.send(R"({"id":1,"result":true,"error":null})");
      pool.close_connections();
    }
    auto ended = session.runtime.run(session.client->listen(*session.miner));
    ASSERT_FALSE(ended);
    const std::string expected =
        c.error_start.empty() ? "Stratum connection closed" : c.error_start;
    EXPECT_TRUE(ended.error().message.starts_with(expected)) << ended.error().message;
  }
}

// The loop drops a pending listen on shutdown: the client goes at once and
// its IO thread ends without waiting for the pool.
TEST(StratumSession, DestroyingTheClientDuringListenEndsTheConnection) {
  FakePool pool;
  auto session = std::make_unique<PoolSession>(pool);
  ASSERT_TRUE(session->client);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<void> ended;
  asio::co_spawn(
      session->runtime.executor(), session->client->listen(*session->miner),
      asio::bind_cancellation_slot(
          signal->slot(), [&ended, signal](std::exception_ptr, Status) { ended.set_value(); }));
  std::this_thread::sleep_for(50ms);
  asio::post(session->runtime.executor(),
             [signal] { signal->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(std::future_status::ready, ended.get_future().wait_for(kPatience));
  const auto start = Clock::now();
  session.reset();
  EXPECT_LT(Clock::now() - start, 5s);
  // The pool sees the connection end: a new line finds a closed socket.
  EXPECT_EQ(1u, pool.connection_count());
}

}  // namespace
}  // namespace drovik::stratum
