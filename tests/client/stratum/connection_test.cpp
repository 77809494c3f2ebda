// Sessions over real loopback connections to the fake pool.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/stratum/session_support.h"
#include "common/loop_clock.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/fake_pool.h"
#include "support/refusing_port.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::stratum {
namespace {

using namespace test;
using drovik::test::FakePool;
using drovik::test::FakePoolScript;
using drovik::test::keepalive_timer_running;
using drovik::test::tcp_timer_column;
using drovik::testing::eventually;
using drovik::testing::Listening;
using pow::Algorithm;
using testing::CaptureConsole;
using testing::CaptureLogger;
using Level = log::Level;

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
    const testing::RefusingPort refusing;
    options.server = refusing.host_port() + "/rig1";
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

// ".invalid" never resolves: every attempt fails with the lookup's own text.
TEST(StratumConnect, AnUnresolvableHostFailsWithTheNoAddressText) {
  CaptureLogger logger;
  RunTime runtime;
  auto waits = std::make_shared<std::vector<Clock::duration>>();
  StratumConnectOptions options;
  options.server = "pool.drovik-test.invalid:3333/rig1";
  options.timing = recording_sleep(waits);
  auto client = runtime.run(connect_stratum(std::move(options)));
  ASSERT_FALSE(client);
  EXPECT_EQ("Failed to connect after 5 retries: could not resolve to any address",
            client.error().message);
  EXPECT_EQ(4u, waits->size());
  EXPECT_TRUE(logger.contains(
      Level::Warn,
      "Connection failed for worker rig1: could not resolve to any address. Retrying in 10 "
      "seconds..."));
}

// A connected session with a miner that has no workers.
struct PoolSession {
  explicit PoolSession(FakePool& pool, Algorithm algorithm = Algorithm::Memhash,
                       StratumTiming timing = {}) {
    client = connect_to(runtime, pool.host_port(), algorithm, "addr", std::move(timing));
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

// A pool that sends its difficulty and one job "n1" after the authorize answer.
FakePoolScript one_job() {
  FakePoolScript script;
  script.after_authorize = {R"({"id":null,"method":"mining.set_difficulty","params":[1]})",
                            R"({"id":null,"method":"mining.notify","params":["n1",[1,2,3,4],5]})"};
  return script;
}

TEST(StratumSession, JobsFromThePoolReachTheMiner) {
  CaptureLogger logger;
  FakePoolScript script = one_job();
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

// A null answer to authorize is no refusal: the session takes the job and
// keeps listening.
TEST(StratumSession, ANullAuthorizeAnswerKeepsTheSession) {
  CaptureLogger logger;
  FakePoolScript script = one_job();
  script.authorize_result = nullptr;
  FakePool pool(script);
  PoolSession session(pool);
  ASSERT_TRUE(session.client);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(session.runtime, *session.client, *session.miner));
  EXPECT_TRUE(logger.contains(Level::Warn, "Unexpected result: Plain(None) for worker rig1"));
  pool.send(R"({"id":null,"method":"mining.notify","params":["n2",[1,2,3,4],6]})");
  pool.close_connections();
  auto ended = session.runtime.run(session.client->listen(*session.miner));
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum connection closed", ended.error().message);
  EXPECT_EQ("n2", std::get<pow::PoolJob>(*session.client->current_job()).job_id);
}

// The network limits, on `clock`: only the test moves it, once the session
// has taken what the pool sent, so that a pool thread slowed by load cannot
// miss a limit.
StratumTiming network_limits(Clock::duration answer, Clock::duration silence,
                             const std::shared_ptr<ManualLoopClock>& clock) {
  StratumTiming timing;
  timing.answer_limit = answer;
  timing.silence_limit = silence;
  timing.network_now = [clock] { return clock->now(); };
  return timing;
}

// A pool that takes the connection and then leaves subscribe or authorize
// unanswered: both the listening loop and the dev fee's polling give up.
TEST(StratumSession, UnansweredRegistrationEndsTheSession) {
  struct Case {
    bool answer_subscribe;
    bool poll;  // poll_session_once instead of listen
    std::string method;
  };
  const Case cases[] = {
      {false, false, "subscribe"},
      {true, false, "authorize"},
      {false, true, "subscribe"},
  };
  for (const auto& c : cases) {
    CaptureLogger logger;
    FakePoolScript script;
    if (!c.answer_subscribe) script.subscribe_result = nullptr;
    script.answer_authorize = false;
    FakePool pool(script);
    auto clock = std::make_shared<ManualLoopClock>();
    PoolSession session(pool, Algorithm::Memhash, network_limits(300ms, 1h, clock));
    ASSERT_TRUE(session.client);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    Status ended;
    if (c.poll) {
      clock->advance(300ms);
      ASSERT_TRUE(eventually([&] {
        ended = session.runtime.run(session.client->poll_session_once(*session.miner, true));
        return !ended;
      }));
    } else {
      Listening listening(session.runtime, session.client->listen(*session.miner));
      // The limit passes once the session has taken the subscribe answer.
      if (c.answer_subscribe) {
        ASSERT_TRUE(eventually([&] {
          return logger.contains(Level::Debug, "Stratum subscribe accepted for worker rig1");
        }));
      }
      clock->advance(300ms);
      ASSERT_TRUE(listening.ended_within(kPatience));
      ended = listening.stop();
    }
    ASSERT_FALSE(ended) << c.method;
    EXPECT_EQ(fmt::format("No {} answer within 300 ms", c.method), ended.error().message);
    EXPECT_TRUE(logger.contains(
        Level::Warn,
        fmt::format("Pool did not answer {} within 300 ms for worker rig1", c.method)));
  }
}

// A pool that goes quiet after its first job: the session ends once nothing
// at all has come for the limit; any line, a ping here, restarts the wait.
TEST(StratumSession, APoolSilentAfterItsJobEndsTheSession) {
  CaptureLogger logger;
  FakePoolScript script = one_job();
  FakePool pool(script);
  auto clock = std::make_shared<ManualLoopClock>();
  PoolSession session(pool, Algorithm::Memhash, network_limits(30s, 600ms, clock));
  ASSERT_TRUE(session.client);
  ASSERT_TRUE(session.runtime.run(session.client->register_client()));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(session.runtime, *session.client, *session.miner));
  Listening listening(session.runtime, session.client->listen(*session.miner));
  // Six pings, each 500 ms after the line before: together far past the
  // limit. The session has taken a ping once its pong is at the pool.
  for (std::size_t i = 1; i <= 6; ++i) {
    clock->advance(500ms);
    pool.send(R"({"id":7,"method":"mining.ping","params":null})");
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.pong").size() == i; }))
        << "ping " << i;
    ASSERT_FALSE(listening.ended_within(0ms)) << "ended by ping " << i;
  }
  clock->advance(599ms);
  EXPECT_FALSE(listening.ended_within(0ms)) << "ended before the limit";
  clock->advance(1ms);
  ASSERT_TRUE(listening.ended_within(kPatience));
  const Status ended = listening.stop();
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum connection silent for 600 ms", ended.error().message);
  EXPECT_TRUE(logger.contains(Level::Warn, "Pool sent nothing for 600 ms for worker rig1"));
}

// A pool that answers no share but sends answers for ids it was never sent,
// every 20 ms: they leave the unanswered share's clock running, so the
// session ends well before the pool closes the connection.
TEST(StratumSession, StrayAnswersDoNotKeepAPoolThatAnswersNoShare) {
  const char* strays[] = {
      R"({"id":9999999,"result":true,"error":null})",
      R"({"id":9999999,"result":false,"error":null})",
      R"({"id":9999998,"result":null,"error":[23,"Low difficulty share",null]})",
  };
  for (const char* stray : strays) {
    SCOPED_TRACE(stray);
    CaptureLogger logger;
    CaptureConsole console(false);
    FakePoolScript script = one_job();
    script.share_answer = drovik::test::ShareAnswer::Never;
    FakePool pool(script);
    StratumTiming timing;
    timing.share_answer_limit = 300ms;
    PoolSession session(pool, Algorithm::Memhash, timing);
    ASSERT_TRUE(session.client);
    ASSERT_TRUE(session.runtime.run(session.client->register_client()));
    ASSERT_NO_FATAL_FAILURE(sync_until_job(session.runtime, *session.client, *session.miner));
    pow::PoolJob share;
    share.job_id = "n1";
    share.worker_label = "rig1-GPU0";
    share.nonce = 1;
    ASSERT_FALSE(session.client->submit_sender().send(pow::MiningBlock{share}));
    ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.submit").size() == 1; }));
    Status ended;
    {
      // Until the session ends; the pool closes only when a hang ran out the
      // tests' patience.
      std::jthread stray_answers([&](std::stop_token stop) {
        const bool stopped = eventually(
            [&] {
              pool.send(stray);
              return stop.stop_requested();
            },
            kPatience, 20ms);
        if (!stopped) pool.close_connections();
      });
      ended = session.runtime.run(session.client->listen(*session.miner));
    }
    ASSERT_FALSE(ended);
    EXPECT_EQ("No share answered within 300 ms", ended.error().message);
    EXPECT_TRUE(logger.contains(Level::Warn, "Pool answered no share for 300 ms for worker rig1"));
  }
}

// The connection to the pool has TCP keepalive on.
TEST(StratumConnect, TheConnectionHasKeepaliveOn) {
  FakePool pool;
  PoolSession session(pool);
  ASSERT_TRUE(session.client);
  EXPECT_TRUE(keepalive_timer_running(pool.port()))
      << "timer column: " << tcp_timer_column(pool.port());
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
  // The slot's handler holds the session's strand: it goes before the run time.
  signal.reset();
  const auto start = Clock::now();
  session.reset();
  EXPECT_LT(Clock::now() - start, kPatience);
  // The pool sees the connection end: a new line finds a closed socket.
  EXPECT_EQ(1u, pool.connection_count());
}

}  // namespace
}  // namespace drovik::stratum
