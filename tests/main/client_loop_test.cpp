// The client loop against a scripted client and real capstash CPU workers.
#include "main/client_loop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "api/documents.h"
#include "miner/gpu_worker.h"
#include "miner/support.h"
#include "miner/watchdog.h"
#include "plugins/gpu_support.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/fake_mining_client.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::FakeClientLog;
using testing::FakeConnector;
using testing::FakeTurn;
using namespace std::chrono_literals;

constexpr char kReconnectPrefix[] = "Client connection closed, attempting to reconnect after ";
constexpr char kNoWorkers[] =
    "Client closed with error: \"No usable mining workers initialized; not subscribing to pool or "
    "node\"";

// One loop on a two-thread pool, as on the run time.
class ClientLoopTest : public ::testing::Test {
 protected:
  void start(std::vector<FakeTurn> turns, pow::Algorithm algorithm = pow::Algorithm::Capstash,
             std::chrono::steady_clock::duration reconnect_wait = 20ms,
             miner::GpuWorkerBody gpu_body = {},
             const std::function<void(ClientLoopConfig&)>& adjust = {}) {
    connector_ = std::make_shared<FakeConnector>(std::move(turns), log_);
    ClientLoopConfig config;
    if (gpu_body) {
      config.gpu_specs = [] { return std::vector<miner::GpuEntry>(1); };
      config.gpu_worker_body = std::move(gpu_body);
    }
    config.options = &options_;
    config.shutdown = shutdown_;
    config.template_counter = std::make_shared<std::atomic<std::uint16_t>>(0);
    config.connect = [c = connector_](const cli::CliOptions&, auto) { return c->connect(); };
    config.algorithm = algorithm;
    config.cpu_workers = 2;
    config.benchmark_flag = &benchmark_;
    config.benchmark_changed = [this](bool on) {
      std::lock_guard lock(mutex_);
      benchmark_changes_.push_back(on);
    };
    config.reconnect_wait = reconnect_wait;
    if (adjust) adjust(config);
    done_ = asio::co_spawn(pool_, run_client_loop(std::move(config)), asio::use_future);
  }
  bool ends_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : logger_.lines()) out.push_back(line.message);
    return out;
  }
  bool logged(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  std::vector<std::string> reconnect_lines() const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (m.rfind(kReconnectPrefix, 0) == 0) out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<bool> benchmark_changes() {
    std::lock_guard lock(mutex_);
    return benchmark_changes_;
  }
  void TearDown() override {
    // Nobody submits here: a full share channel must not hold the workers.
    if (auto shares = log_->take_shares()) shares->close();
    shutdown_->begin_shutdown();
    EXPECT_TRUE(ends_within(testing::kPatience));
    pool_.join();
  }

  testing::CaptureLogger logger_;
  cli::CliOptions options_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::shared_ptr<FakeClientLog> log_ = std::make_shared<FakeClientLog>();
  std::shared_ptr<FakeConnector> connector_;
  std::atomic<bool> benchmark_{false};
  std::mutex mutex_;
  std::vector<bool> benchmark_changes_;
  asio::thread_pool pool_{2};
  std::future<void> done_;
};

FakeTurn mining_turn() {
  FakeTurn turn;
  turn.job = pow::MiningBlock(miner::test::capstash_job("j1", 1, miner::test::easy_target(64)));
  turn.listen = FakeTurn::Listen::UntilCancelled;
  return turn;
}

TEST_F(ClientLoopTest, SharesReachTheClientAndShutdownDuringListenEndsAtOnce) {
  start({mining_turn()});
  std::optional<Receiver<pow::MiningBlock>> shares;
  ASSERT_TRUE(eventually([&] { return (shares = log_->take_shares()).has_value(); }));
  const auto share = shares->receive_for(testing::kPatience);
  ASSERT_EQ(RecvStatus::Item, share.status);
  ASSERT_TRUE(std::holds_alternative<pow::PoolJob>(*share.item));
  EXPECT_EQ("j1", std::get<pow::PoolJob>(*share.item).job_id);
  // CPU workers alone: no GPU worker starts, so a request ends the run in order.
  EXPECT_TRUE(benchmark_changes().empty());
  shares->close();  // as the client's submitter would, it keeps the workers free to stop

  shutdown_->begin_shutdown();
  EXPECT_TRUE(ends_within(testing::kPatience));
  EXPECT_EQ((std::vector<std::string>{"connect", "register", "startup_sync", "listen",
                                      "listen cancelled", "client dropped after the miner"}),
            log_->events());
  for (const auto& m : messages()) EXPECT_EQ(std::string::npos, m.find("Client closed")) << m;
  EXPECT_TRUE(reconnect_lines().empty());
}

// How a finished turn is reported, before the reconnect line.
TEST_F(ClientLoopTest, EachTurnOutcomeIsLoggedThenTheLoopReconnects) {
  struct Case {
    FakeTurn turn;
    log::Level level;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({FakeTurn{}, log::Level::Info, "Client closed gracefully"});
  FakeTurn fails;
  fails.listen = FakeTurn::Listen::Fail;
  fails.listen_error = Error{"pool said \"bye\"\n"};
  cases.push_back(
      {fails, log::Level::Error, "Client closed with error: \"pool said \\\"bye\\\"\\n\""});
  FakeTurn refused;
  refused.register_result = Error{"unauthorized"};
  cases.push_back({refused, log::Level::Error, "Client closed with error: \"unauthorized\""});
  FakeTurn unsynced;
  unsynced.sync_result = Error{"no job"};
  cases.push_back({unsynced, log::Level::Error, "Client closed with error: \"no job\""});
  // An exception in an operation ends the turn with its text, also one in
  // `listen`, which races the workers' requests to end the turn.
  FakeTurn out_of_memory;
  out_of_memory.listen_throws = std::make_exception_ptr(std::bad_alloc());
  cases.push_back(
      {out_of_memory, log::Level::Error, "Client closed with error: \"std::bad_alloc\""});
  FakeTurn library_throws;
  library_throws.listen_throws = std::make_exception_ptr(std::runtime_error("json: bad key"));
  cases.push_back(
      {library_throws, log::Level::Error, "Client closed with error: \"json: bad key\""});
  FakeTurn odd_throw;
  odd_throw.sync_throws = std::make_exception_ptr(42);
  cases.push_back(
      {odd_throw, log::Level::Error, "Client closed with error: \"unknown exception\""});

  std::vector<FakeTurn> turns;
  for (const auto& c : cases) turns.push_back(c.turn);
  turns.push_back(mining_turn());  // then stay connected
  start(turns);
  ASSERT_TRUE(eventually([&] { return log_->connects.load() == static_cast<int>(turns.size()); }));

  const auto lines = logger_.lines();
  std::size_t at = 0;
  for (const auto& c : cases) {
    auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                           [&](const auto& l) { return l.message == c.line; });
    ASSERT_NE(lines.end(), it) << c.line;
    EXPECT_EQ(c.level, it->level) << c.line;
    EXPECT_EQ("drovik", it->target);
    ASSERT_NE(lines.end(), it + 1);
    EXPECT_EQ(std::string(kReconnectPrefix) + "0.02 sec.", (it + 1)->message);
    EXPECT_EQ(log::Level::Info, (it + 1)->level);
    at = static_cast<std::size_t>(it - lines.begin()) + 2;
  }
}

// A task the client runs beside its operations fails while `listen` waits:
// the turn ends at once, the task's own ERROR line is the failure's one
// line, and the loop reconnects.
TEST_F(ClientLoopTest, AFailedTaskOfTheClientEndsTheTurnAndReconnects) {
  FakeTurn failing = mining_turn();
  failing.task_failure = "std::bad_alloc";
  start({failing, mining_turn()});
  ASSERT_TRUE(eventually([&] { return log_->connects.load() == 2; }));
  const auto lines = logger_.lines();
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.level == log::Level::Error) errors.push_back(l.message);
  }
  EXPECT_EQ(std::vector<std::string>{"Share submission for worker w failed: std::bad_alloc"},
            errors);
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [](const auto& l) { return l.level == log::Level::Error; });
  // The miner closes in between.
  const auto reconnect = std::find_if(
      it, lines.end(), [](const auto& l) { return l.message.starts_with(kReconnectPrefix); });
  ASSERT_NE(lines.end(), reconnect);
  EXPECT_EQ(std::string(kReconnectPrefix) + "0.02 sec.", reconnect->message);
  const auto events = log_->events();
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "listen cancelled"));
}

TEST_F(ClientLoopTest, ConnectErrorNeverStartsTheBenchmarkWindow) {
  FakeTurn down;
  down.connect_error = Error{"connection refused"};
  start({down});
  ASSERT_TRUE(eventually([&] { return log_->connects.load() >= 2; }));
  EXPECT_TRUE(logged("Client closed with error: \"connection refused\""));
  EXPECT_TRUE(benchmark_changes().empty());
  EXPECT_FALSE(benchmark_.load());
}

TEST_F(ClientLoopTest, MemhashWithoutGpuSpecsNeverSubscribes) {
  start({FakeTurn{}}, pow::Algorithm::Memhash);
  ASSERT_TRUE(eventually([&] { return logged(kNoWorkers); }));
  EXPECT_TRUE(logger_.contains(log::Level::Warn, "No GPU specs found, skipping GPU thread launch"));
  const auto events = log_->events();
  EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "register"));
  EXPECT_EQ("client dropped after the miner", events.at(1));
}

TEST_F(ClientLoopTest, ShutdownDuringTheReconnectWaitEndsAtOnce) {
  FakeTurn down;
  down.connect_error = Error{"connection refused"};
  start({down}, pow::Algorithm::Capstash, std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return logged(std::string(kReconnectPrefix) + "3600 sec."); }));
  shutdown_->begin_shutdown();
  EXPECT_TRUE(ends_within(testing::kPatience));
  EXPECT_EQ(1, log_->connects.load());
}

// The reconnect line gives the wait the loop is configured with, 10 s by
// default and any other as set.
struct ReconnectCase {
  const char* name;
  std::chrono::steady_clock::duration wait;
  const char* line;
};
// Test names stay the same from build to build.
void PrintTo(const ReconnectCase& c, std::ostream* os) {
  *os << c.name;
}
class ReconnectLineTest : public ClientLoopTest,
                          public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ReconnectLineTest, NamesTheWaitInSeconds) {
  FakeTurn down;
  down.connect_error = Error{"connection refused"};
  start({down}, pow::Algorithm::Capstash, GetParam().wait);
  ASSERT_TRUE(eventually([&] { return !reconnect_lines().empty(); }));
  for (const auto& line : reconnect_lines()) {
    EXPECT_EQ(std::string(kReconnectPrefix) + GetParam().line, line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReconnectLineTest,
    ::testing::Values(ReconnectCase{"Default", ClientLoopConfig{}.reconnect_wait, "10 sec."},
                      ReconnectCase{"Seconds", 3s, "3 sec."},
                      ReconnectCase{"Fraction", 1500ms, "1.5 sec."},
                      ReconnectCase{"Short", 20ms, "0.02 sec."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientLoopTest, ShutdownBeforeTheLoopMakesNoConnection) {
  shutdown_->begin_shutdown();
  start({FakeTurn{}});
  EXPECT_TRUE(ends_within(testing::kPatience));
  EXPECT_EQ(0, log_->connects.load());
}

// A GPU worker that used up its job's nonce space ends the session, so the
// next connection brings a fresh extranonce.
struct StopCase {
  const char* name;
  std::chrono::steady_clock::duration grace;
  bool answered;  // the node answers during the grace
  std::vector<std::string> warnings;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class ClientLoopStopTest : public ClientLoopTest, public ::testing::WithParamInterface<StopCase> {};

// At the stop a submission still under way is named and waits for the
// node's answer; one that gets none within the grace is given up with its
// line when the store closes; a submit task gets to give up what it still
// holds before the loop ends.
TEST_P(ClientLoopStopTest, WaitsForTheNodesAnswersThenGivesUpTheRest) {
  static constexpr client::PendingLines kLines{"test", "Test block candidate"};
  const StopCase& c = GetParam();
  auto pending = std::make_shared<client::PendingBlocks>();
  std::optional<client::PendingBlocks::Submission> submission = pending->submitting("a", kLines);
  // A submit task that, once the store closes, gives up the block it still
  // holds and ends.
  std::thread task(
      [pending, life = pending->submit_task(), closing = pending->begin_close_wait()]() mutable {
        while (!closing.notified()) std::this_thread::sleep_for(1ms);
        pending->keep_unsent({pow::MiningBlock{pow::PoolJob{}}, "P", "q", ""},
                             steady_loop_clock()->now(), kLines);
      });
  start({mining_turn()}, pow::Algorithm::Capstash, 20ms, {}, [&](ClientLoopConfig& config) {
    config.pending_blocks = pending;
    config.answer_grace = c.grace;
    config.submit_tasks_end = testing::kPatience;
  });
  ASSERT_TRUE(eventually([&] { return log_->events().size() >= 4; }));  // listening
  shutdown_->begin_shutdown();
  const std::string waiting =
      fmt::format("Waiting up to {:g} s for the node's answer to Test block candidate a",
                  std::chrono::duration<double>(c.grace).count());
  ASSERT_TRUE(eventually([&] { return logged(waiting); }));
  if (c.answered) submission.reset();
  EXPECT_TRUE(ends_within(testing::kPatience));
  task.join();
  EXPECT_TRUE(pending->closed());
  std::vector<std::string> warnings;
  for (const auto& line : logger_.lines()) {
    if (line.level == log::Level::Warn) warnings.push_back(line.message);
  }
  EXPECT_EQ(c.warnings, warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientLoopStopTest,
    ::testing::Values(
        StopCase{"AnsweredInTime",
                 testing::kPatience,
                 true,
                 {"Test block candidate q given up: the run ended before the node took it"}},
        StopCase{"NoAnswer",
                 10ms,
                 false,
                 {"Test block candidate a given up: the run ended before the node answered",
                  "Test block candidate q given up: the run ended before the node took it"}}));

TEST_F(ClientLoopTest, UsedUpNonceSpaceEndsTheTurnAndReconnects) {
  // The second turn's workers may start after the test body returned.
  auto bodies = std::make_shared<std::atomic<int>>(0);
  auto body = [bodies](miner::GpuWorkerBundle b) -> Status {
    (void)b.ready.send(false);
    if (bodies->fetch_add(1) == 0) b.nonce_space_exhausted();
    while (auto command = b.receiver.receive())
      if (std::holds_alternative<miner::Close>(*command)) break;
    return ok_status();
  };
  FakeTurn waits;
  waits.listen = FakeTurn::Listen::UntilCancelled;
  start({waits, waits}, pow::Algorithm::Memhash, 20ms, body);
  ASSERT_TRUE(eventually([&] { return log_->connects.load() == 2; }));
  EXPECT_TRUE(
      logged("Client closed with error: \"The job's nonce space is used up; reconnecting "
             "for a new extranonce\""));
  // Each turn's GPU workers start inside the window (the second's may still).
  ASSERT_TRUE(eventually([&] { return benchmark_changes().size() >= 3; }));
  const auto changes = benchmark_changes();
  EXPECT_EQ((std::vector<bool>{true, false, true}),
            std::vector<bool>(changes.begin(), changes.begin() + 3));
  const auto events = log_->events();
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "listen cancelled"));
}

// A GPU worker that gives up after its failed batches ends the turn at once;
// the API shows the device stopped between the turns, and after the device's
// pause a new back-end worker for the same device mines again, shown so at
// its first good batch rather than at the next report.
TEST_F(ClientLoopTest, GpuWorkerThatGivesUpIsBuiltAgainAfterTheReconnect) {
  test_backend::clear_journal();
  std::shared_ptr<miner::GpuWorkerSpec> entry(
      test_backend::make_entry(test::backend("sync=fail;sync_failures=8"), 0).release(),
      plugin_abi::Release<miner::GpuWorkerSpec>{});
  auto api = api::new_api_state({});
  api::StatsReport last;  // as the watchdog left it
  last.devices.push_back({});
  last.devices[0].label = "#0 Test GPU";
  last.devices[0].worker_id = "#0";
  last.devices[0].name = "Test GPU";
  last.devices[0].hashrate_hs = 5000.0;
  last.total_hashrate_hs = 5000.0;
  api->store_report(last);

  FakeTurn fails;  // nothing meets a zero target: only the failed batches end this turn
  fails.job = pow::MiningBlock(test::pool_job("g1", pow::U256{}));
  fails.listen = FakeTurn::Listen::UntilCancelled;
  FakeTurn finds = fails;
  finds.job = pow::MiningBlock(test::pool_job("g2", test::max_target()));
  struct AtTurns {
    std::mutex mutex;
    std::vector<api::StatsReport> reports;
  };
  // The report as each turn starts, before its miner exists.
  auto at_turns = std::make_shared<AtTurns>();
  start({fails, finds}, pow::Algorithm::Memhash, 20ms, miner::gpu_worker_thread,
        [&](ClientLoopConfig& config) {
          config.gpu_specs = [entry, api, at_turns] {
            std::lock_guard lock(at_turns->mutex);
            at_turns->reports.push_back(api->load_report());
            return std::vector<miner::GpuEntry>{{entry, std::nullopt}};
          };
          config.api_state = api;
          config.gpu_batch_backoff = {1ms, 4ms};
          config.gpu_rebuild_backoff = {1ms, 4ms};
        });

  std::optional<Receiver<pow::MiningBlock>> shares;
  ASSERT_TRUE(eventually([&] {
    const auto events = log_->events();
    if (std::count(events.begin(), events.end(), "register") == 2) shares = log_->take_shares();
    return shares.has_value();
  }));
  EXPECT_TRUE(logged(
      "Client closed with error: \"GPU #0 Test GPU gave up (GPU batch failed 8 times in a row: "
      "device lost) and no GPU worker is left mining; reconnecting\""));
  EXPECT_TRUE(logged("Client connection closed, attempting to reconnect after 0.001 sec."));
  {
    std::lock_guard lock(at_turns->mutex);
    ASSERT_EQ(2u, at_turns->reports.size());
    const auto& between = at_turns->reports[1];
    EXPECT_EQ(0.0, between.devices.at(0).hashrate_hs);
    EXPECT_TRUE(between.devices.at(0).failed);
    EXPECT_EQ(0.0, between.total_hashrate_hs);
  }

  // A share comes after the good batch that found it.
  const auto share = shares->receive_for(testing::kPatience);
  ASSERT_EQ(RecvStatus::Item, share.status);
  EXPECT_EQ("g2", std::get<pow::PoolJob>(*share.item).job_id);
  EXPECT_EQ("#0 Test GPU", std::get<pow::PoolJob>(*share.item).worker_label);
  EXPECT_EQ(2u, test::journal_count("test: create_worker"));
  const auto mining = api->load_report();
  EXPECT_FALSE(mining.devices.at(0).failed);
  EXPECT_EQ(0.0, mining.devices.at(0).hashrate_hs);  // measured at the next report
  shares->close();
}

// GPU workers of the test back end (two unless told), told `backend`, mining
// one memhash job turn after turn; the rebuild back-off is `rebuild`.
class TwoGpuTest : public ClientLoopTest {
 protected:
  void start_gpus(const std::string& backend, miner::Backoff rebuild, int gpus = 2) {
    test_backend::clear_journal();
    const auto config = test::backend(backend + ";gpus=" + std::to_string(gpus));
    std::vector<miner::GpuEntry> entries;
    for (int i = 0; i < gpus; ++i) {
      entries.push_back(
          {std::shared_ptr<miner::GpuWorkerSpec>(test_backend::make_entry(config, i).release(),
                                                 plugin_abi::Release<miner::GpuWorkerSpec>{}),
           std::nullopt});
    }
    FakeTurn turn;
    turn.job = pow::MiningBlock(test::pool_job("g", test::easy_target(1 << 12)));
    turn.listen = FakeTurn::Listen::UntilCancelled;
    start({turn}, pow::Algorithm::Memhash, 20ms, miner::gpu_worker_thread,
          [&](ClientLoopConfig& loop) {
            loop.gpu_specs = [entries] { return entries; };
            loop.api_state = api_;
            loop.gpu_batch_backoff = {1ms, 4ms};
            loop.gpu_rebuild_backoff = rebuild;
            loop.gpu_give_up_settle = settle_;
            loop.start_watchdog = watchdog_;
          });
  }
  // Waits for the log line, then for a share that `label` found after it.
  bool share_after(const std::string& line, const std::string& label) {
    std::optional<Receiver<pow::MiningBlock>> shares;
    if (!eventually([&] { return (shares = log_->take_shares()).has_value(); })) return false;
    const bool seen = eventually([&] {
      while (shares->try_receive()) {
      }
      return logged(line);
    });
    if (!seen) return false;
    while (shares->try_receive()) {
    }
    for (;;) {
      auto share = shares->receive_for(testing::kPatience);
      if (!share.item) return false;
      if (std::get<pow::PoolJob>(*share.item).worker_label == label) return true;
    }
  }
  bool logged_containing(const std::string& text) const {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  // The waits the reconnect lines announced, in seconds, in order.
  std::vector<double> reconnect_waits() const {
    const std::string prefix = "Client connection closed, attempting to reconnect after ";
    std::vector<double> waits;
    for (const auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) waits.push_back(std::stod(m.substr(prefix.size())));
    }
    return waits;
  }

  // The report the watchdog left with every device at 5000 H/s.
  void store_mining_report(int gpus = 2) {
    api::StatsReport last;
    for (int i = 0; i < gpus; ++i) {
      api::DeviceReport device;
      device.label = fmt::format("#{} Test GPU", i);
      device.index = static_cast<std::uint64_t>(i);
      device.worker_id = fmt::format("#{}", i);
      device.name = "Test GPU";
      device.hashrate_hs = 5000.0;
      last.devices.push_back(device);
      last.total_hashrate_hs += device.hashrate_hs;
    }
    api_->store_report(last);
  }

  std::shared_ptr<api::ApiState> api_ = api::new_api_state({});
  std::chrono::steady_clock::duration settle_ = miner::kGpuGiveUpSettle;
  miner::WatchdogStarter watchdog_;
};

// A failing device beside a healthy one: the failing one gives up and waits
// to be built again, shown failed; the healthy one keeps its worker and its
// shares reach the client; the connection stays.
TEST_F(TwoGpuTest, AFailingDeviceLeavesTheOtherMining) {
  store_mining_report();
  settle_ = 1ms;
  start_gpus("sync=fail;failing=1", {1h, 1h});

  ASSERT_TRUE(share_after(
      "GPU #1 Test GPU: Gave up: GPU batch failed 8 times in a row: device lost; building a new "
      "worker in 3600s",
      "#0 Test GPU"));
  EXPECT_EQ(1, log_->connects.load());
  EXPECT_FALSE(logged_containing("Client closed"));
  EXPECT_FALSE(logged_containing("GPU #0 Test GPU: Closing thread"));
  EXPECT_FALSE(logged_containing("GPU #0 Test GPU: Received close command"));
  EXPECT_EQ(1u, test::journal_count("test: create_worker 0"));
  const auto shown = api_->load_report();
  EXPECT_EQ(5000.0, shown.devices.at(0).hashrate_hs);
  EXPECT_FALSE(shown.devices.at(0).failed);
  EXPECT_EQ(0.0, shown.devices.at(1).hashrate_hs);
  EXPECT_TRUE(shown.devices.at(1).failed);
  EXPECT_EQ(5000.0, shown.total_hashrate_hs);
}

// A device that fails eight batches and then works again mines again within
// the turn, on a new worker; the API stops showing it failed at its first
// good batch rather than at the next report.
TEST_F(TwoGpuTest, ADeviceThatRecoversMinesAgainWithoutAReconnect) {
  store_mining_report();
  start_gpus("sync=fail;sync_failures=8;failing=1", {1ms, 1ms});
  ASSERT_TRUE(share_after("GPU #1 Test GPU: Mining again", "#1 Test GPU"));
  EXPECT_EQ(1, log_->connects.load());
  EXPECT_FALSE(logged_containing("Client closed"));
  EXPECT_EQ(1u, test::journal_count("test: create_worker 0"));
  EXPECT_EQ(2u, test::journal_count("test: create_worker 1"));
  const auto shown = api_->load_report();
  EXPECT_FALSE(shown.devices.at(1).failed);
  EXPECT_EQ(0.0, shown.devices.at(1).hashrate_hs);  // measured at the next report
  EXPECT_EQ(5000.0, shown.devices.at(0).hashrate_hs);
}

// Every device failing leaves no GPU worker mining: the turn ends and the
// next one starts them afresh, after the pause of the device that gave up
// last. The devices' counts outlive the turns, so the pauses grow: by the
// k-th turn every device has given up at least k times.
TEST_F(TwoGpuTest, EveryDeviceFailingEndsTheTurn) {
  start_gpus("sync=fail", {1ms, 64ms});
  ASSERT_TRUE(eventually([&] { return log_->connects.load() == 5; }));
  EXPECT_TRUE(logged_containing(
      " gave up (GPU batch failed 8 times in a row: device lost) and no GPU worker is left "
      "mining; reconnecting"));
  EXPECT_TRUE(logged_containing(
      ": Gave up: GPU batch failed 8 times in a row: device lost; no GPU worker is left mining: "
      "reconnecting in 1ms"));
  const auto waits = reconnect_waits();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(0.001, waits[0]);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_GE(waits[k], 0.001 * (1 << k)) << k;
}

// One card that keeps failing: each give-up ends the turn, the line says so
// and builds nothing, and each next connection waits twice as long.
TEST_F(TwoGpuTest, OneFailingCardWaitsLongerBeforeEachConnection) {
  start_gpus("sync=fail", {1ms, 64ms}, 1);
  ASSERT_TRUE(eventually([&] { return log_->connects.load() == 5; }));
  const auto waits = reconnect_waits();
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ((std::vector<double>{0.001, 0.002, 0.004, 0.008}),
            std::vector<double>(waits.begin(), waits.begin() + 4));
  for (const char* pause : {"1ms", "2ms", "4ms", "8ms"}) {
    EXPECT_TRUE(
        logged("GPU #0 Test GPU: Gave up: GPU batch failed 8 times in a row: device lost; "
               "no GPU worker is left mining: reconnecting in " +
               std::string(pause)))
        << pause;
  }
  EXPECT_FALSE(logged_containing("building a new worker"));
}

// What each device's give-up line says comes next. A device that gives up
// while another still mines waits a moment before its line: when the other
// gives up too, the turn ends and both lines say so.
struct GiveUpLineCase {
  const char* name;
  const char* backend;
  int gpus;
  std::chrono::steady_clock::duration settle;
  std::vector<std::pair<const char*, const char*>> lines;  // device, what comes next; any order
};

void PrintTo(const GiveUpLineCase& c, std::ostream* os) {
  *os << c.name;
}

class GiveUpLine : public TwoGpuTest, public ::testing::WithParamInterface<GiveUpLineCase> {};

TEST_P(GiveUpLine, SaysWhatComesNext) {
  const auto& c = GetParam();
  const std::string gave_up = ": Gave up: GPU batch failed 8 times in a row: device lost; ";
  settle_ = c.settle;
  start_gpus(c.backend, {1h, 1h}, c.gpus);
  std::vector<std::string> expected;
  for (const auto& [device, next] : c.lines) {
    expected.push_back(fmt::format("GPU {}{}{}", device, gave_up, next));
  }
  std::sort(expected.begin(), expected.end());
  const auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& line : logger_.lines()) {
      if (line.level == log::Level::Error && line.target == "drovik::miner") {
        out.push_back(line.message);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return errors().size() >= expected.size(); }));
  EXPECT_EQ(expected, errors());
  EXPECT_EQ(1, log_->connects.load());  // the pause is an hour
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, GiveUpLine,
    ::testing::Values(
        GiveUpLineCase{"OneCard",
                       "sync=fail",
                       1,
                       1h,
                       {{"#0 Test GPU", "no GPU worker is left mining: reconnecting in 3600s"}}},
        GiveUpLineCase{"EveryCardFails",
                       "sync=fail",
                       2,
                       1h,
                       {{"#0 Test GPU", "no GPU worker is left mining: reconnecting in 3600s"},
                        {"#1 Test GPU", "no GPU worker is left mining: reconnecting in 3600s"}}},
        GiveUpLineCase{"BesideAMiningCard",
                       "sync=fail;failing=1",
                       2,
                       1ms,
                       {{"#1 Test GPU", "building a new worker in 3600s"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A rig whose devices all gave up: the turn ends before the watchdog's first
// report, yet between turns the API and the console show the devices failed
// rather than an empty rig.
TEST_F(TwoGpuTest, DevicesThatAllGaveUpStayOnShowBetweenTurns) {
  testing::CaptureConsole console(false);
  miner::WatchdogSettings settings;
  settings.period = 1h;  // the baseline tick only
  settings.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  settings.mining_gpus = [] { return std::vector<devices::GpuRecord>{}; };
  settings.share_stats = [] { return std::shared_ptr<const miner::ShareStatsView>(); };
  watchdog_ = miner::make_watchdog_starter(pool_.get_executor(), settings);
  start_gpus("sync=fail", {1h, 1h});

  // The watchdog reports beside the miner's close, before or after the line;
  // it stores the report before it writes the table.
  ASSERT_TRUE(eventually([&] {
    return api_->load_report().has_report &&
           console.out().find("Effective Hashrate") != std::string::npos &&
           logged_containing("Client connection closed, attempting to reconnect after 3600");
  }));
  EXPECT_EQ(1, log_->connects.load());
  const auto snap = api::snapshot_stats(*api_);
  const auto native = nlohmann::json::parse(api::stats_document(snap));
  EXPECT_TRUE(native["has_report"].get<bool>());
  ASSERT_EQ(2u, native["devices"].size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fmt::format("#{}", i), native["devices"][i]["worker_id"]);
    EXPECT_TRUE(native["devices"][i]["hashrate_hs"].is_null()) << i;
  }
  EXPECT_EQ(0.0, native["total_hashrate_hs"].get<double>());
  const auto backends = nlohmann::json::parse(api::backends_document(snap));
  const auto& threads = backends["backends"][0]["threads"];
  ASSERT_EQ(2u, threads.size());
  for (const auto& thread : threads) EXPECT_EQ(nlohmann::json({0, 0, 0}), thread["hashrate"]);
  const auto hive = nlohmann::json::parse(api::hiveos_document(snap));
  EXPECT_EQ(nlohmann::json({0, 0}), hive["hs"]);
  const auto table = console.out();
  for (const char* row : {" 0     |", " 1     |"}) {
    const auto at = table.find(row);
    ASSERT_NE(std::string::npos, at) << table;
    EXPECT_NE(std::string::npos, table.substr(at, table.find('\n', at) - at).find("(failed)"))
        << table;
  }
}

}  // namespace
}  // namespace drovik::startup
