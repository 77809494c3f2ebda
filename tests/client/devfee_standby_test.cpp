// The stratum client with the dev fee against fake pools on 127.0.0.1, with
// simulated time: each 5 ms pause of a loop moves the clock, longer sleeps
// park until it passes them, so hours of mining run in seconds.
#include "client/devfee_standby.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <map>

#include "client/stratum/session_support.h"
#include "common/text.h"
#include "log/client_lines.h"
#include "log/console.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/fake_pool.h"
#include "support/refusing_port.h"
#include "support/tcp_keepalive_probe.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using drovik::test::FakePool;
using drovik::test::FakePoolScript;
using drovik::test::Json;
using drovik::test::PoolLine;
using stratum::test::kPatience;
using stratum::test::RunTime;

// --- pure pieces ---

TEST(DevfeeCandidates, ServerTextGivesWorkerAndPort) {
  struct Case {
    std::string server;
    PoolWorker split;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.5:3333/rig1", {"10.0.0.5:3333", "rig1"}, 3333},
      {"10.0.0.5", {"10.0.0.5", "default_worker"}, 6969},
      {"10.0.0.5:/w", {"10.0.0.5:", "w"}, 6969},
      {"10.0.0.5:99999/", {"10.0.0.5:99999", ""}, 6969},
      {"10.0.0.5:33a", {"10.0.0.5:33a", "default_worker"}, 6969},
      {"a/b/c", {"a", "b/c"}, 6969},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_pool_worker(c.server), c.split) << c.server;
    EXPECT_EQ(user_pool_port(c.split.pool), c.port) << c.server;
  }
}

TEST(DevfeeCandidates, PoolEntriesBecomeCandidateTexts) {
  struct Case {
    std::vector<std::string> pools;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {{"10.0.0.9"}, {"10.0.0.9:6969/w"}},
      {{"10.0.0.9:4444", "  10.0.0.9:4444  "}, {"10.0.0.9:4444/w"}},
      {{"10.0.0.9:4444/abc"}, {"10.0.0.9:4444/abc"}},
      {{"10.0.0.9:4444/ abc "}, {"10.0.0.9:4444/abc"}},
      {{"10.0.0.9:44a"}, {"10.0.0.9:44a:6969/w"}},
      {{"10.0.0.9:"}, {"10.0.0.9::6969/w"}},
      {{"[2001:db8::1]:4444"}, {"[2001:db8::1]:4444/w"}},
      {{"[2001:db8::1]"}, {"[2001:db8::1]:6969/w"}},
      {{"/abc", "", "   ", "/"}, {}},
      {{"10.0.0.9:4444/"}, {"10.0.0.9:4444/w"}},  // a trailing "/" names no worker
      {{"b:1", "a:1", "b:1"}, {"b:1/w", "a:1/w"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standby_candidates(c.pools, 6969, "w"), c.candidates) << c.pools.size();
  }
}

TEST(DevfeeCandidates, FastestIsTheShortestProbeAndTheEarlierOnATie) {
  struct Case {
    std::map<std::string, std::optional<int>> ms;
    std::vector<std::string> order;
    std::optional<std::string> best;
  };
  const Case cases[] = {
      {{{"a", 5}, {"b", 3}, {"c", 3}}, {"a", "b", "c"}, "b"},
      {{{"a", 3}, {"b", 3}}, {"b", "a"}, "b"},
      {{{"a", std::nullopt}, {"b", 9}}, {"a", "b"}, "b"},
      {{{"a", std::nullopt}}, {"a"}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  RunTime runtime;
  for (const Case& c : cases) {
    PoolProbe probe =
        [ms = c.ms](std::string candidate) -> asio::awaitable<std::optional<LoopClock::Duration>> {
      const auto time = ms.at(candidate);
      if (!time) co_return std::nullopt;
      co_return std::chrono::milliseconds(*time);
    };
    EXPECT_EQ(runtime.run(fastest_standby_candidate(c.order, probe)), c.best);
  }
}

TEST(DevfeeForwarding, SharesGoToTheSessionOfTheirJob) {
  RunTime runtime;
  auto [user_tx, user_rx] = make_channel<pow::MiningBlock>(10);
  auto [dev_tx, dev_rx] = make_channel<pow::MiningBlock>(10);
  auto [found_tx, found_rx] = make_channel<pow::MiningBlock>(10);
  auto routes = std::make_shared<ShareRoutes>(user_tx);
  std::promise<void> ended;
  asio::co_spawn(runtime.executor(), devfee_share_forward_task(std::move(found_rx), routes),
                 [&](std::exception_ptr) { ended.set_value(); });
  const auto share = [](std::string id, bool devfee) {
    pow::PoolJob job;
    job.job_id = std::move(id);
    job.devfee = devfee;
    return pow::MiningBlock{job};
  };
  const auto next_id = [](Receiver<pow::MiningBlock>& rx) {
    auto r = rx.receive_for(kPatience);
    return r.item ? std::get<pow::PoolJob>(*r.item).job_id : std::string("none");
  };
  // Without a standby a dev fee share is dropped, never sent to the user.
  ASSERT_FALSE(found_tx.send(share("d0", true)));
  ASSERT_FALSE(found_tx.send(share("u1", false)));
  EXPECT_EQ("u1", next_id(user_rx));
  routes->set_devfee(dev_tx);
  ASSERT_FALSE(found_tx.send(share("d1", true)));
  ASSERT_FALSE(found_tx.send(share("u2", false)));
  ASSERT_FALSE(found_tx.send(pow::MiningBlock{pow::Template{}}));
  EXPECT_EQ("d1", next_id(dev_rx));
  EXPECT_EQ("u2", next_id(user_rx));
  EXPECT_EQ(RecvStatus::Item, user_rx.receive_for(kPatience).status);
  EXPECT_EQ(RecvStatus::Timeout, dev_rx.receive_for(10ms).status);
  found_tx.close();
  EXPECT_EQ(std::future_status::ready, ended.get_future().wait_for(kPatience));
}

// --- against fake pools ---

// Simulated time: a pause of at most 5 ms moves the clock (unless held),
// longer sleeps park until the clock passes their end.
class PassClock final : public LoopClock {
 public:
  Instant now() const override { return inner_.now(); }
  asio::awaitable<void> sleep(Duration duration) override {
    if (duration > 5ms) {
      co_await inner_.sleep(duration);
      co_return;
    }
    if (held_.load()) {
      std::this_thread::sleep_for(100us);
    } else {
      inner_.advance(duration);
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // While held, loops keep running but time stands still.
  void hold(bool on) { held_.store(on); }
  Instant start() const { return start_; }

 private:
  ManualLoopClock inner_;
  Instant start_ = inner_.now();
  std::atomic<bool> held_{false};
};

// Records, on the simulated clock, when each banner was printed.
class BannerClock final : public log::ConsoleSink {
 public:
  explicit BannerClock(std::shared_ptr<PassClock> clock) : clock_(std::move(clock)) {
    previous_ = log::testing::replace_console_sink(this);
  }
  ~BannerClock() override { log::testing::replace_console_sink(previous_); }

  void write(log::ConsoleStream, std::string_view text) override {
    std::lock_guard lock(mutex_);
    out_.append(text);
    if (text.find(log::kDevfeeStartBanner) != std::string_view::npos) {
      banners_.push_back({true, clock_->now()});
      if (hold_at_start_) clock_->hold(true);
    } else if (text.find(log::kDevfeeStopBanner) != std::string_view::npos) {
      banners_.push_back({false, clock_->now()});
    }
  }
  void flush(log::ConsoleStream) override {}

  struct Banner {
    bool start;
    LoopClock::Instant at;
  };
  std::vector<Banner> banners() const {
    std::lock_guard lock(mutex_);
    return banners_;
  }
  std::size_t starts() const {
    std::size_t n = 0;
    for (const auto& b : banners()) n += b.start ? 1 : 0;
    return n;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // A window still running when its turn ends ends there.
  void end_turn() {
    std::lock_guard lock(mutex_);
    if (!banners_.empty() && banners_.back().start) banners_.push_back({false, clock_->now()});
  }
  void hold_at_start(bool on) {
    std::lock_guard lock(mutex_);
    hold_at_start_ = on;
  }

 private:
  std::shared_ptr<PassClock> clock_;
  log::ConsoleSink* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::string out_;
  std::vector<Banner> banners_;
  bool hold_at_start_ = false;
};

std::string notify_line(const std::string& job_id) {
  return fmt::format(R"({{"id":null,"method":"mining.notify","params":["{}",[1,2,3,4],1234]}})",
                     job_id);
}

FakePoolScript serving(const std::string& job_id) {
  FakePoolScript script;
  script.after_authorize = {FakePool::difficulty_line(4096), notify_line(job_id)};
  return script;
}

// A blocking connect on loopback: whether the pool listens, and a time per
// port so that tests choose the order.
PoolProbe loopback_probe(std::map<std::uint16_t, int> ms = {}) {
  return [ms](std::string candidate) -> asio::awaitable<std::optional<LoopClock::Duration>> {
    const std::string pool = split_pool_worker(candidate).pool;
    const auto colon = pool.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(pool.substr(colon + 1)));
    const std::string host = pool.substr(0, colon);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host), port}, ec);
    if (ec) co_return std::nullopt;
    const auto it = ms.find(port);
    co_return std::chrono::milliseconds(it == ms.end() ? 1 : it->second);
  };
}

constexpr std::uint64_t kWallMs = 1'800'000'000'000;

struct Rig {
  // `threads` run the session's strand, as on the program's run time.
  explicit Rig(unsigned threads = 1) : runtime(threads) {
    EXPECT_GE(sodium_init(), 0);
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    commands.receive();  // the initial Pause
  }
  ~Rig() {
    client.reset();
    miner::close_miner(std::move(miner));
  }

  DevfeeEnvironment env() {
    DevfeeEnvironment e;
    e.clock = clock;
    e.shutdown = shutdown;
    e.schedules = &schedules;
    e.algorithm = pow::Algorithm::Memhash;
    e.probe = probe;
    // Loopback connects take real time while simulated time runs on.
    e.standby_connect_limit = 24h;
    e.trust = AttestationTrust{"localhost", to_hex(public_key.data(), public_key.size())};
    e.wall_clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(kWallMs));
    };
    return e;
  }

  DevfeeStratumSettings settings(const std::string& user_pool,
                                 std::vector<std::string> devfee_pools) {
    DevfeeStratumSettings s;
    s.server = user_pool + "/rig1";
    s.address = "ridaz:user";
    s.devfee_addresses = addresses;
    s.devfee_worker = "devfee-test";
    s.fee_exempt_domains = {"localhost"};
    s.devfee_pools = std::move(devfee_pools);
    s.password = "secret";
    s.job_number = job_number;
    s.devfee_percent = percent;
    return s;
  }

  bool connect(const std::string& user_pool, std::vector<std::string> devfee_pools) {
    auto built = runtime.run(
        connect_stratum_with_devfee(settings(user_pool, std::move(devfee_pools)), env()));
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return false;
    }
    client = std::move(*built);
    return true;
  }

  Status start() {
    Status registered = runtime.run(client->register_client());
    if (!registered) return registered;
    return runtime.run(client->startup_sync(miner));
  }

  // Signs an attestation for `host` answering request `id`.
  std::string attestation_answer(const Json& id, const std::string& nonce, const std::string& host,
                                 std::uint64_t issued_at) {
    const std::string text = attestation_signed_text("drovik", host, issued_at, nonce, "s1");
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret_key.data());
    Json result = {{"pool", "drovik"},      {"host", host},       {"issued_at", issued_at},
                   {"client_nonce", nonce}, {"session_id", "s1"}, {"sig", to_hex(sig.data(), 64)}};
    return Json{{"id", id}, {"result", result}, {"error", nullptr}}.dump();
  }

  // The pool of the installed standby, as the session's task sees it.
  std::optional<std::string> standby_on() {
    return asio::post(runtime.executor(), asio::use_future([this]() -> std::optional<std::string> {
                        return client->standby_pool();
                      }))
        .get();
  }

  // Waits for `done` while simulated time runs: the length of such a wait is
  // the loops' passes, which a loaded machine makes slowly. False when the
  // clock stood still for the patience (a hang) or ran `within` on without
  // `done`.
  bool until(const std::function<bool()>& done, LoopClock::Duration within = 1h) const {
    return testing::eventually_progressing(
        done,
        [this] { return static_cast<std::uint64_t>(clock->now().time_since_epoch().count()); },
        static_cast<std::uint64_t>(within.count()));
  }

  // The console and the log, for a failure's message.
  std::string log_text() const {
    std::string all = console.out();
    for (const auto& l : logger.lines()) all += l.message + "\n";
    return all;
  }

  // The latest job handed to the miner, if a new one came.
  std::optional<pow::PoolJob> published_job() {
    std::optional<pow::PoolJob> job;
    for (;;) {
      auto checked = commands.check();
      if (checked.status != miner::WorkerCommandReceiver::CheckStatus::Command) return job;
      if (auto* work = std::get_if<miner::NewWork>(&*checked.command)) {
        if (const auto* pool_job = std::get_if<pow::PoolJob>(work->state->block.get())) {
          job = *pool_job;
        }
      }
    }
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  testing::CaptureLogger logger;
  std::shared_ptr<PassClock> clock = std::make_shared<PassClock>();
  BannerClock console{clock};
  RunTime runtime;
  DevfeeSchedules schedules;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<std::atomic<std::uint16_t>> job_number =
      std::make_shared<std::atomic<std::uint16_t>>(0);
  PoolProbe probe = loopback_probe();
  float percent = 1.0f;
  std::vector<std::string> addresses = {"ridaz:devone", "ridaz:devtwo"};
  miner::Miner miner =
      miner::create_miner(make_channel<pow::MiningBlock>(1).first, miner::MinerConfig{});
  miner::WorkerCommandReceiver commands = miner.command_cell.new_receiver();
  std::unique_ptr<DevfeeStandbyClient> client;
};

// Runs `listen` in the background until stopped.
class Listening {
 public:
  Listening(Rig& rig) : executor_(rig.runtime.executor()) {
    asio::co_spawn(executor_, rig.client->listen(rig.miner),
                   asio::bind_cancellation_slot(signal_->slot(),
                                                [done = done_](std::exception_ptr, Status status) {
                                                  done->set_value(std::move(status));
                                                }));
    future_ = done_->get_future();
  }
  ~Listening() {
    if (future_.valid()) (void)stop();
  }
  Status stop() {
    asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    return result();
  }
  Status result() {
    EXPECT_EQ(std::future_status::ready, future_.wait_for(kPatience));
    return future_.get();
  }
  bool ended(std::chrono::milliseconds wait) {
    return future_.wait_for(wait) == std::future_status::ready;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<asio::cancellation_signal> signal_ =
      std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<std::promise<Status>> done_ = std::make_shared<std::promise<Status>>();
  std::future<Status> future_;
};

// From its making on, finds a dev fee share at the start of each window,
// while the console holds the clock at the start banner, and then lets time
// run on: each window ends after its 15 s instead of at the share wait
// limit, so a test reaches its third window in a fraction of the simulated
// time, and of the loops' passes a slow machine has to make.
class ShareEachWindow {
 public:
  explicit ShareEachWindow(Rig& rig)
      : rig_(rig), sender_(rig.client->submit_sender()), answered_(rig.console.starts()) {
    rig_.console.hold_at_start(true);
    thread_ = std::thread([this] { run(); });
  }
  ~ShareEachWindow() {
    stop_.store(true);
    thread_.join();
    rig_.console.hold_at_start(false);
  }

 private:
  void run() {
    while (!stop_.load()) {
      if (rig_.console.starts() > answered_) {
        ++answered_;
        pow::PoolJob share;
        share.job_id = "d1";
        share.devfee = true;
        share.nonce = answered_;  // the same share twice would be sent once
        if (sender_.send(pow::MiningBlock{share})) return;
        rig_.clock->hold(false);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  Rig& rig_;
  Sender<pow::MiningBlock> sender_;
  std::size_t answered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> authorized_users(const FakePool& pool) {
  std::vector<std::string> out;
  for (const auto& line : pool.requests("mining.authorize")) {
    out.push_back(line.json["params"][0].get<std::string>() + " " +
                  line.json["params"][1].get<std::string>());
  }
  return out;
}

// A user pool and a dev fee pool, each serving a job, and a client on both.
struct TwoPools {
  explicit TwoPools(float percent, unsigned threads = 1) : rig(threads) { rig.percent = percent; }
  bool start() {
    if (!rig.connect(user.host_port(), {devfee.host_port()})) return false;
    Status started = rig.start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return static_cast<bool>(started);
  }

  FakePool user{serving("u1")};
  FakePool devfee{serving("d1")};
  Rig rig;
};

// On one thread and on a strand of several, as the program runs it.
class DevfeeStandbyThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(DevfeeStandbyThreads, WarmStandbyWindowsAndShareRouting) {
  TwoPools t(5, GetParam());
  auto& user = t.user;
  auto& devfee = t.devfee;
  auto& rig = t.rig;
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(user.requests("mining.attest").empty());  // 127.0.0.1 is not fee exempt
  rig.console.hold_at_start(true);
  rig.clock->hold(true);  // until the standby is up, however slow the machine
  Listening listening(rig);

  // The standby on the dev fee pool: our address, the URL's worker, password "x".
  ASSERT_TRUE(rig.until([&] { return devfee.requests("mining.authorize").size() == 1; }));
  ASSERT_TRUE(rig.until([&] { return rig.standby_on() == devfee.host_port() + "/rig1"; }));
  rig.clock->hold(false);
  // The pool reads the user's authorize in its own time.
  ASSERT_TRUE(rig.until([&] { return !user.requests("mining.authorize").empty(); }));
  EXPECT_EQ(std::vector<std::string>{"ridaz:user.rig1 secret"}, authorized_users(user));
  EXPECT_EQ(std::vector<std::string>{"ridaz:devone.rig1 x"}, authorized_users(devfee));
  EXPECT_TRUE(rig.logger.contains(log::Level::Info,
                                  "Devfee standby connected on " + devfee.host_port() + "/rig1"));

  // The first window: the standby's job reaches the miner.
  ASSERT_TRUE(rig.until([&] { return rig.console.starts() == 1; }));
  const auto first = rig.console.banners().front();
  EXPECT_EQ(180s, first.at - rig.clock->start());
  std::optional<pow::PoolJob> job;
  ASSERT_TRUE(rig.until([&] {
    if (auto j = rig.published_job()) job = j;
    return job && job->job_id == "d1";
  }));
  EXPECT_TRUE(job->devfee);
  auto sender = rig.client->submit_sender();
  job->nonce = 7;
  ASSERT_FALSE(sender.send(pow::MiningBlock{*job}));
  pow::PoolJob user_share = *job;
  user_share.devfee = false;
  user_share.job_id = "u1";
  ASSERT_FALSE(sender.send(pow::MiningBlock{user_share}));
  ASSERT_TRUE(rig.until([&] { return devfee.requests("mining.submit").size() == 1; }));
  ASSERT_TRUE(rig.until([&] { return user.requests("mining.submit").size() == 1; }));
  EXPECT_EQ("d1", devfee.requests("mining.submit")[0].json["params"][1]);
  EXPECT_EQ("u1", user.requests("mining.submit")[0].json["params"][1]);

  // Windows carry on with the addresses in turn: 1, 2, 1.
  {
    ShareEachWindow shares(rig);
    rig.clock->hold(false);
    ASSERT_TRUE(rig.until([&] { return rig.console.starts() >= 3; }));
  }
  (void)listening.stop();
  ASSERT_TRUE(rig.until([&] { return authorized_users(devfee).size() >= 3; }));
  const auto users = authorized_users(devfee);
  EXPECT_EQ("ridaz:devone.rig1 x", users[0]);
  EXPECT_EQ("ridaz:devtwo.rig1 x", users[1]);
  EXPECT_EQ("ridaz:devone.rig1 x", users[2]);
  const std::string out = rig.console.out();
  EXPECT_NE(std::string::npos, out.find(std::string(log::kDevfeeStopBanner)));
  // Not in the home pool domain: no difficulty suggestion.
  EXPECT_TRUE(devfee.requests("mining.suggest_difficulty").empty());
  for (const auto& b : {log::kDevfeeStartBanner, log::kDevfeeStopBanner}) EXPECT_EQ(71u, b.size());
}

INSTANTIATE_TEST_SUITE_P(DevfeeStandby, DevfeeStandbyThreads, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// The user pool as "localhost": in the home domain and fee exempt, so
// start-up asks it for an attestation.
struct AttestedStart {
  FakePool user{serving("u1")};
  FakePool devfee{serving("d1")};
  Rig rig;
  std::string host = "localhost:" + std::to_string(user.port());

  AttestedStart() { rig.percent = 5; }

  // The mining.attest request, once it came.
  std::optional<PoolLine> request() {
    if (!user.wait_until([&] { return !user.requests("mining.attest").empty(); })) {
      return std::nullopt;
    }
    return user.requests("mining.attest").front();
  }

  std::string answer(const PoolLine& request, std::uint64_t issued_at) {
    return rig.attestation_answer(request.json["id"], request.json["params"][0], host, issued_at);
  }

  // Connects and starts with the clock held while the pool answers the
  // attestation request with one issued at `issued_at`; the request.
  std::optional<PoolLine> start_answered(std::uint64_t issued_at) {
    if (!rig.connect(host, {devfee.host_port()})) return std::nullopt;
    rig.clock->hold(true);
    auto answered = std::async(std::launch::async, [&] {
      auto r = request();
      if (r) user.send(answer(*r, issued_at));
      return r;
    });
    Status started = rig.start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return answered.get();
  }
};

TEST(DevfeeAttestation, AValidAnswerMeansNoStandbyAndNoWindow) {
  AttestedStart t;
  const auto request = t.start_answered(kWallMs - 30000);
  ASSERT_TRUE(request);
  EXPECT_EQ("2.0", request->json["jsonrpc"]);
  EXPECT_EQ("drovik", request->json["params"][1]);
  EXPECT_EQ("1.0.91", request->json["params"][2]);
  EXPECT_EQ(32u, request->json["params"][0].get<std::string>().size());
  EXPECT_TRUE(t.rig.logger.contains(log::Level::Info,
                                    "Devfee exemption active: attested drovik endpoint " + t.host));
  t.rig.clock->hold(false);
  Listening listening(t.rig);
  // Past the first window and two re-checks.
  ASSERT_TRUE(t.rig.until([&] { return t.rig.clock->now() - t.rig.clock->start() > 700s; }));
  (void)listening.stop();
  EXPECT_EQ(0u, t.rig.console.starts());
  EXPECT_EQ(0u, t.devfee.connection_count());
}

TEST(DevfeeAttestation, StaleOrLateAnswersLeaveTheDevFeeOn) {
  {
    AttestedStart t;
    ASSERT_TRUE(t.start_answered(kWallMs - 30001));
    EXPECT_TRUE(t.rig.logger.contains(log::Level::Warn, "drovik attestation rejected on " + t.host +
                                                            ": attestation is stale (30001 ms)"));
    t.rig.clock->hold(false);
    Listening listening(t.rig);
    ASSERT_TRUE(t.rig.until([&] { return t.rig.console.starts() == 1; }));
  }
  {
    AttestedStart t;
    ASSERT_TRUE(t.rig.connect(t.host, {t.devfee.host_port()}));
    ASSERT_TRUE(t.rig.start());  // nobody answers: the wait ends after 2 s
    EXPECT_TRUE(
        t.rig.logger.contains(log::Level::Warn, "drovik attestation timed out on " + t.host));
    EXPECT_EQ(2s, t.rig.clock->now() - t.rig.clock->start());
    const auto request = t.request();
    ASSERT_TRUE(request);
    Listening listening(t.rig);
    ASSERT_TRUE(t.rig.until([&] { return t.rig.clock->now() - t.rig.clock->start() >= 2500ms; }));
    t.user.send(t.answer(*request, kWallMs));
    EXPECT_TRUE(
        t.rig.until([&] { return t.rig.logger.contains(log::Level::Warn, "Unexpected result"); }));
    EXPECT_TRUE(t.rig.until([&] { return t.rig.console.starts() == 1; }));
  }
}

// Time on an exempt pool is a pause for the schedule: no credit and no step
// toward the first window, which comes 180 s into the next, normal connection.
TEST(DevfeeAttestation, ExemptTimeEarnsNoCreditForTheNextConnection) {
  AttestedStart t;
  ASSERT_TRUE(t.start_answered(kWallMs - 30000));
  ASSERT_TRUE(t.rig.client->standby_disabled());
  t.rig.clock->hold(false);
  {
    Listening exempt(t.rig);
    ASSERT_TRUE(t.rig.until([&] { return t.rig.clock->now() - t.rig.clock->start() > 1000s; }));
    (void)exempt.stop();
  }
  t.rig.client.reset();

  t.rig.clock->hold(true);  // until the standby is up
  ASSERT_TRUE(t.rig.connect(t.user.host_port(), {t.devfee.host_port()}));
  const auto connected = t.rig.clock->now();
  ASSERT_TRUE(t.rig.start());
  Listening listening(t.rig);
  ASSERT_TRUE(t.rig.until([&] { return t.devfee.requests("mining.authorize").size() == 1; }));
  ASSERT_TRUE(t.rig.until([&] { return t.rig.standby_on() == t.devfee.host_port() + "/rig1"; }));
  t.rig.clock->hold(false);
  ASSERT_TRUE(t.rig.until([&] { return t.rig.console.starts() == 1; }));
  EXPECT_EQ(180s, t.rig.console.banners().front().at - connected);
}

// A standby in the home pool domain hears the user's difficulty once, before
// its first window; 1 when the user's pool has sent none by then.
TEST(DevfeeStandby, AHomePoolStandbyGetsOneDifficultySuggestion) {
  FakePoolScript no_difficulty;
  no_difficulty.after_authorize = {notify_line("u1")};
  const std::pair<FakePoolScript, double> cases[] = {{serving("u1"), 4096.0}, {no_difficulty, 1.0}};
  for (const auto& [script, suggested] : cases) {
    SCOPED_TRACE(suggested);
    FakePool user(script);
    FakePool devfee(serving("d1"));
    Rig rig;
    rig.percent = 20;
    rig.addresses = {"ridaz:devone"};
    ASSERT_TRUE(
        rig.connect(user.host_port(), {"localhost:" + std::to_string(devfee.port()) + "/home"}));
    ASSERT_TRUE(rig.start());
    // No window starts before the user's job (sent after its difficulty, if
    // any) reached the miner, however slow the machine.
    rig.clock->hold(true);
    Listening listening(rig);
    std::optional<pow::PoolJob> job;
    ASSERT_TRUE(rig.until([&] {
      if (auto j = rig.published_job()) job = j;
      return job && job->job_id == "u1";
    }));
    {
      ShareEachWindow shares(rig);
      rig.clock->hold(false);
      ASSERT_TRUE(rig.until([&] { return rig.console.starts() >= 3; }));
    }
    (void)listening.stop();
    ASSERT_TRUE(
        devfee.wait_until([&] { return !devfee.requests("mining.suggest_difficulty").empty(); }));
    const auto suggestions = devfee.requests("mining.suggest_difficulty");
    ASSERT_EQ(1u, suggestions.size());
    EXPECT_EQ(Json::array({suggested}), suggestions[0].json["params"]);
    EXPECT_TRUE(suggestions[0].json["id"].is_number());
    EXPECT_EQ(1u, devfee.requests("mining.authorize").size());  // one standby throughout
    EXPECT_TRUE(user.requests("mining.suggest_difficulty").empty());
  }
}

TEST(DevfeeStandby, AStandbyLostInAWindowIsReplaced) {
  TwoPools t(5);
  auto& devfee = t.devfee;
  auto& rig = t.rig;
  ASSERT_TRUE(t.start());
  rig.console.hold_at_start(true);
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] { return rig.console.starts() == 1; }));
  devfee.close_connections();
  ASSERT_TRUE(rig.until([&] { return rig.console.banners().size() == 2; })) << rig.log_text();
  EXPECT_TRUE(rig.logger.contains(log::Level::Warn,
                                  "Devfee standby session failed: Stratum connection closed. "
                                  "Falling back to user pool standby."));
  EXPECT_FALSE(rig.console.banners().back().start);
  ASSERT_TRUE(rig.until([&] {
    return rig.logger.contains(log::Level::Info,
                               "Devfee standby restored on " + devfee.host_port() + "/rig1");
  }));
  // One new session replaces it: the log tells where any other came from.
  EXPECT_TRUE(devfee.wait_until([&] { return devfee.requests("mining.authorize").size() >= 2; }));
  EXPECT_EQ(2u, devfee.requests("mining.authorize").size()) << rig.log_text();
  rig.console.hold_at_start(false);
  rig.clock->hold(false);
  EXPECT_TRUE(rig.until([&] { return rig.console.starts() == 2; }));
}

TEST(DevfeeStandby, TheUserSessionIsServedWhileTheStandbyIsSlow) {
  TwoPools t(1);
  auto& user = t.user;
  auto& devfee = t.devfee;
  auto& rig = t.rig;
  auto [gate_tx, gate_rx] = make_channel<int>(1);
  auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
  rig.probe = [gate](std::string) -> asio::awaitable<std::optional<LoopClock::Duration>> {
    co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  };
  ASSERT_TRUE(t.start());
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] { return rig.clock->now() - rig.clock->start() > 60s; }));
  // Answered while the probe still waits at the gate, however long it takes.
  user.send(R"({"id":41,"method":"mining.ping","params":null})");
  ASSERT_TRUE(user.wait_until([&] { return !user.requests("mining.pong").empty(); }));
  EXPECT_EQ(0u, devfee.connection_count());
  EXPECT_FALSE(gate_tx.send(1));
  EXPECT_TRUE(rig.until([&] { return user.requests("mining.authorize").size() == 2; }));
}

// The pool takes the user session and then listens no more. Whether the
// standby's connect comes after that (refused: no standby at all) or before
// the pool's thread took the user session (it waits in the listen backlog,
// looks connected and is reset), the run ends with code 1; only the first
// path logs that no standby pool was available.
TEST(DevfeeStandby, NoWorkableStandbyEndsTheRunWithCodeOne) {
  struct Case {
    const char* name;
    bool standby_in_backlog;
  };
  const Case cases[] = {{"standby refused", false}, {"standby taken into the backlog", true}};
  const std::string no_pool =
      "No devfee standby pool available. Continuing without devfee session.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePoolScript script = serving("u1");
    script.max_connections = 1;  // the user session only
    script.hold_accepts = c.standby_in_backlog;
    FakePool user(script);
    testing::RefusingPort nowhere;
    Rig rig;
    ASSERT_TRUE(rig.connect(user.host_port(), {nowhere.host_port()}));
    if (c.standby_in_backlog) {
      ASSERT_TRUE(rig.start());
      ASSERT_TRUE(rig.until([&] {
        return rig.logger.contains(log::Level::Info,
                                   "Devfee standby connected on " + user.host_port() + "/rig1");
      })) << rig.log_text();
      user.release_accepts();
    } else {
      // Taken, so the pool listens no more before the standby is looked for.
      ASSERT_TRUE(user.wait_until([&] { return user.connection_count() == 1; }));
      ASSERT_TRUE(rig.start());
    }
    Listening listening(rig);
    ASSERT_TRUE(rig.until([&] { return listening.ended(0ms); }));
    const Status ended = listening.result();
    ASSERT_FALSE(ended);
    EXPECT_EQ("No workable devfee standby candidate available", ended.error().message)
        << rig.log_text();
    EXPECT_EQ(!c.standby_in_backlog, rig.logger.contains(log::Level::Warn, no_pool))
        << rig.log_text();
    EXPECT_TRUE(rig.logger.contains(log::Level::Error,
                                    "No workable devfee standby candidate available. Exiting."));
    EXPECT_TRUE(rig.shutdown->is_shutting_down());
    EXPECT_EQ(1, rig.shutdown->exit_code());
    EXPECT_EQ(0u, rig.console.starts());
  }
}

// The first standby's opening lines cannot be read: it is dropped with the
// start-up line and another one is looked for.
TEST(DevfeeStandby, AFirstStandbyThatFailsItsStartupSyncIsDropped) {
  FakePool user(serving("u1"));
  FakePoolScript broken;
  broken.after_authorize = {"this is not json"};
  FakePool devfee(broken);
  Rig rig;
  ASSERT_TRUE(rig.connect(user.host_port(), {devfee.host_port()}));
  ASSERT_TRUE(rig.start());
  // The keeper registers the standby on its own; its bad line is in before
  // the first pass takes it over.
  ASSERT_TRUE(devfee.wait_until([&] {
    const auto authorized = devfee.requests("mining.authorize");
    return authorized.size() == 1 &&
           authorized[0].handled_at != drovik::test::PoolClock::time_point{} &&
           devfee.all_written() && drovik::test::tcp_all_read_by_client(devfee.port());
  }));
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] {
    return rig.logger.contains(log::Level::Warn,
                               "Devfee standby startup sync failed: JSON parse error: ");
  })) << rig.log_text();
  EXPECT_TRUE(rig.logger.contains(log::Level::Warn, ". Disabling devfee standby."));
  // Looked for again at once.
  EXPECT_TRUE(devfee.wait_until([&] { return devfee.connection_count() >= 2; }));
  (void)listening.stop();
}

// A rig that finds a dev fee share as soon as a window begins, whether or
// not the standby's job has reached the miner yet (on a loaded machine the
// pool's lines come later in simulated time).
asio::awaitable<void> share_bot(Rig& rig, Sender<pow::MiningBlock> sender) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t answered = rig.console.starts();
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (const std::size_t starts = rig.console.starts(); starts > answered) {
      answered = starts;
      pow::PoolJob share;
      share.job_id = "d1";
      share.devfee = true;
      auto [ec, back] =
          co_await sender.async_send(pow::MiningBlock{share}, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
}

TEST(DevfeeStandby, OnePercentOverReconnectsEvery195Seconds) {
  FakePool user(serving("u1"));
  FakePool devfee(serving("d1"));
  Rig rig;
  rig.percent = 1;
  std::vector<std::pair<LoopClock::Instant, LoopClock::Instant>> turns;
  const auto run_end = rig.clock->now() + 6h;
  while (rig.clock->now() < run_end) {
    ASSERT_TRUE(rig.connect(user.host_port(), {devfee.host_port()}));
    ASSERT_TRUE(rig.start());
    const auto begin = rig.clock->now();
    auto turn = [](Rig& rig) -> asio::awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      co_await (rig.client->listen(rig.miner) || rig.clock->sleep(195s) ||
                share_bot(rig, rig.client->submit_sender()));
      co_return 0;
    };
    rig.runtime.run(turn(rig));
    turns.emplace_back(begin, rig.clock->now());
    rig.console.end_turn();
    rig.client.reset();  // the schedule is kept for the next connection
  }
  // Up to the end of the last whole window, where the credit is spent:
  // dev fee time from each Start banner to its Stop (or the end of its
  // turn), mining time the turns without the gaps between them.
  const auto banners = rig.console.banners();
  ASSERT_GT(banners.size(), 20u);
  LoopClock::Instant until{};
  for (std::size_t i = 1; i < banners.size(); ++i) {
    if (banners[i - 1].start && !banners[i].start) until = banners[i].at;
  }
  LoopClock::Duration fee{};
  for (std::size_t i = 0; i + 1 < banners.size() && banners[i + 1].at <= until; ++i) {
    if (banners[i].start) fee += banners[i + 1].at - banners[i].at;
  }
  LoopClock::Duration mined{};
  for (const auto& [begin, end] : turns) {
    if (begin < until) mined += std::min(end, until) - begin;
  }
  const double share =
      std::chrono::duration<double>(fee).count() / std::chrono::duration<double>(mined).count();
  EXPECT_NEAR(0.01, share, 0.0005);
}

// --- error paths ---

// The second window needs a standby for the second address, and no
// candidate takes one: no window, the standby is dropped, the user mines on
// (at 50 % the second window falls due before the 300 s re-check).
TEST(DevfeeStandby, AStartWithNoCandidateLeftStaysWithTheUser) {
  FakePoolScript user_only = serving("u1");
  user_only.max_connections = 1;  // later connects are refused
  FakePool user(user_only);
  FakePoolScript probe_and_standby = serving("d1");
  probe_and_standby.max_connections = 2;  // the first probe, then the first standby
  FakePool devfee(probe_and_standby);
  Rig rig;
  rig.percent = 50;
  ASSERT_TRUE(rig.connect(user.host_port(), {devfee.host_port()}));
  ASSERT_TRUE(user.wait_until([&] { return user.connection_count() == 1; }));
  ASSERT_TRUE(rig.start());
  rig.console.hold_at_start(true);
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] { return rig.console.starts() == 1; })) << rig.log_text();
  // One dev fee share lets the first window end.
  pow::PoolJob share;
  share.job_id = "d1";
  share.devfee = true;
  auto sender = rig.client->submit_sender();
  ASSERT_FALSE(sender.send(pow::MiningBlock{share}));
  ASSERT_TRUE(devfee.wait_until([&] { return !devfee.requests("mining.submit").empty(); }));
  rig.console.hold_at_start(false);
  rig.clock->hold(false);

  const std::string lost = "No devfee standby available for the selected devfee address";
  ASSERT_TRUE(rig.until([&] { return rig.logger.contains(log::Level::Warn, lost); }))
      << rig.log_text();
  for (const std::string& candidate : {devfee.host_port() + "/rig1", user.host_port() + "/rig1"}) {
    EXPECT_TRUE(rig.logger.contains(log::Level::Warn,
                                    "Devfee standby reconnect failed on " + candidate + ": "))
        << candidate << "\n"
        << rig.log_text();
  }
  // The first window only, on the first address.
  const auto banners = rig.console.banners();
  ASSERT_EQ(2u, banners.size()) << rig.log_text();
  EXPECT_TRUE(banners[0].start);
  EXPECT_FALSE(banners[1].start);
  EXPECT_EQ(std::vector<std::string>{"ridaz:devone.rig1 x"}, authorized_users(devfee));
  // Without a standby no window begins; the re-check then finds none either.
  ASSERT_TRUE(rig.until([&] { return listening.ended(0ms); }));
  const Status ended = listening.result();
  ASSERT_FALSE(ended);
  EXPECT_EQ("No workable devfee standby candidate available", ended.error().message);
  EXPECT_EQ(2u, rig.console.banners().size());
}

TEST(DevfeeStandby, TheUserConnectionLostEndsListen) {
  TwoPools t(5);
  auto& user = t.user;
  auto& devfee = t.devfee;
  auto& rig = t.rig;
  ASSERT_TRUE(t.start());
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] { return devfee.requests("mining.authorize").size() == 1; }));
  user.close_connections();
  ASSERT_TRUE(rig.until([&] { return listening.ended(0ms); }));
  const Status ended = listening.result();
  ASSERT_FALSE(ended);
  EXPECT_EQ("User stratum session failed: Stratum connection closed", ended.error().message);
  EXPECT_FALSE(rig.shutdown->is_shutting_down());
}

TEST(DevfeeStandby, AStandbyLostOutsideAWindowIsReplacedWithoutABanner) {
  TwoPools t(5);
  auto& devfee = t.devfee;
  auto& rig = t.rig;
  ASSERT_TRUE(t.start());
  rig.clock->hold(true);  // no window comes while held
  Listening listening(rig);
  ASSERT_TRUE(rig.until([&] { return devfee.requests("mining.authorize").size() == 1; }));
  ASSERT_TRUE(rig.until([&] { return rig.standby_on() == devfee.host_port() + "/rig1"; }));
  devfee.close_connections();
  ASSERT_TRUE(rig.until([&] {
    return rig.logger.contains(log::Level::Warn,
                               "Devfee standby session failed: Stratum connection closed. "
                               "Falling back to user pool standby.");
  })) << rig.log_text();
  ASSERT_TRUE(rig.until([&] {
    return rig.logger.contains(log::Level::Info,
                               "Devfee standby restored on " + devfee.host_port() + "/rig1");
  })) << rig.log_text();
  EXPECT_TRUE(rig.console.banners().empty());
  EXPECT_TRUE(devfee.wait_until([&] { return devfee.requests("mining.authorize").size() == 2; }));
  // The first window then runs on the new standby's job.
  ASSERT_TRUE(rig.until([&] { return rig.standby_on() == devfee.host_port() + "/rig1"; }));
  rig.clock->hold(false);
  ASSERT_TRUE(rig.until([&] { return rig.console.starts() == 1; }));
  std::optional<pow::PoolJob> job;
  ASSERT_TRUE(rig.until([&] {
    if (auto j = rig.published_job()) job = j;
    return job && job->job_id == "d1";
  }));
  EXPECT_TRUE(job->devfee);
  (void)listening.stop();
}

}  // namespace
}  // namespace drovik::client
