/*
 * Runs the polling dev fee wrapper against an in-memory node on the driver's clock and checks
 * which session is asked for work, which job the miner gets last and how a failed fetch surfaces.
 * Each typed test runs for a kind that refreshes and for one that does not. A test calls build
 * first, which makes the fake clients through a connect callback, and then start, which hands the
 * wrapper to the driver; after that it moves the clock. Both clients share one node and one wake,
 * so a test changes work, sets a failure or requests a fetch in one place.
 */
#include "client/devfee_session_polling.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "miner/intake.h"
#include "support/capture_logger.h"
#include "support/devfee_session_driver.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A node that polling clients ask for work: the current work per pay address.
struct FakeNode {
  std::map<std::string, std::string> work;
  std::optional<std::string> failure;  // every fetch fails with it while set
};

// A polling client that, like the real ones, hands work over only when it
// differs from the work it last took.
struct FakePollingClient {
  std::shared_ptr<FakeNode> node;
  std::string address;
  bool devfee = false;
  // Empty means that the next successful fetch counts as new work, whatever the node returns.
  std::optional<std::string> last_work;
  std::vector<std::string> fetched_for;  // the address of every fetch
  int refreshes = 0;
  Sender<pow::MiningBlock> found;
  std::shared_ptr<TaskFault> fault = std::make_shared<TaskFault>();
  // Null until the connect callback in build sets it; FakeKind::wake dereferences it unchecked.
  std::shared_ptr<FetchWake> wake;

  Sender<pow::MiningBlock> submit_sender() { return found; }
  const std::shared_ptr<TaskFault>& task_fault() const { return fault; }
  MiningClient::UndeliveredBlocks undelivered_blocks() { return {}; }
};

template <bool Refreshes>
struct FakeKind {
  using Client = FakePollingClient;
  static constexpr DispatchRules kDispatch{false, "test", "Fake submit dispatch failed"};
  static constexpr bool kRefreshes = Refreshes;

  static asio::awaitable<Status> fetch(Client& client, miner::Miner& miner, bool hand_over) {
    // Recorded before the failure check, so a failed fetch counts as an attempt too.
    client.fetched_for.push_back(client.address);
    if (client.node->failure) co_return Error{*client.node->failure};
    // operator[] adds an entry for an address the map lacks, so such a fetch still succeeds; only
    // `failure` makes one fail.
    const std::string work = client.node->work[client.address];
    if (client.last_work == work) co_return ok_status();
    // Stored even when nothing is handed over. Start-up stores D1 for dev1 this way, so the fetch
    // at the switch would find it unchanged and publish nothing unless forget_handed_job ran in
    // between.
    client.last_work = work;
    if (!hand_over) co_return ok_status();
    pow::PoolJob job;
    job.job_id = work;
    job.devfee = client.devfee;
    job.timestamp = 1;
    co_return miner::process_block(miner, pow::MiningBlock(std::move(job)));
  }
  static asio::awaitable<Status> refresh(Client& client, miner::Miner&) {
    ++client.refreshes;
    co_return ok_status();
  }
  static void use_address(Client& client, const std::string& address) {
    // Keeping the same address also keeps last_work, so a return to that address relies on
    // forget_handed_job to get its job published again.
    if (client.address == address) return;
    client.address = address;
    client.last_work.reset();
  }
  static void forget_handed_job(Client& client) { client.last_work.reset(); }
  static FetchWake& wake(Client& client) { return *client.wake; }
};

// std::get throws for a block that is not a PoolJob; FakeKind::fetch hands over nothing else.
std::string describe_job(const pow::MiningBlock& block) {
  const auto& job = std::get<pow::PoolJob>(block);
  return fmt::format("{}:{}", job.devfee ? "devfee" : "user", job.job_id);
}

constexpr auto kStart = testing::kDevfeeStartText;
constexpr auto kStop = testing::kDevfeeStopText;

template <typename Kind>
struct PollingFixture : ::testing::Test {
  using Member = PollingDevfeeMember<Kind>;
  using Wrapper = DevfeeSessionClient<Member>;

  PollingFixture() { node->work = {{"user", "U"}, {"dev1", "D1"}, {"dev2", "D2"}}; }
  // The driver was started on the wrapper by reference, so it stops before the wrapper goes. The
  // io context then runs once more, while the other members still exist, so that handlers left
  // behind can finish.
  ~PollingFixture() override {
    driver.stop();
    wrapper.reset();
    // Without this, run_for returns at once on a context that has stopped or run out of work.
    io.restart();
    io.run_for(10ms);
  }

  void build(std::vector<std::string> addresses) {
    auto connect =
        [this](std::string address,
               bool devfee) -> asio::awaitable<Expected<std::unique_ptr<FakePollingClient>>> {
      auto client = std::make_unique<FakePollingClient>();
      client->node = node;
      client->address = std::move(address);
      client->devfee = devfee;
      client->wake = wake;
      auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
      client->found = std::move(sender);
      // The receiver is kept so that the channel behind submit_sender stays open for the whole
      // test.
      found.push_back(std::move(receiver));
      co_return client;
    };
    // Taken before the session is made; the tests measure the window times from this instant.
    built_at = driver.clock->now();
    auto made = testing::run_task(
        io,
        build_devfee_session<Member>(testing::devfee_plan(std::move(addresses)), "user", connect,
                                     DevfeeSessionSettings{"fake", driver.clock, &schedules}));
    // The outer layer tells whether run_task gave a result, the inner one whether the build
    // succeeded, hence the two dereferences below.
    ASSERT_TRUE(made && *made);
    wrapper = std::move(**made);
  }

  void start() { driver.start(*wrapper, built_at); }

  FakePollingClient& user() { return wrapper->user_client(); }
  FakePollingClient& devfee() { return *wrapper->devfee_client(); }

  testing::CaptureLogger logger;
  // The driver is constructed from io, so io must be declared first. Members are destroyed in
  // reverse order, which keeps the schedules, node and wake alive longer than the wrapper that
  // uses them.
  asio::io_context io;
  testing::DevfeeSessionDriver driver{io, describe_job};
  DevfeeSchedules schedules;
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::vector<Receiver<pow::MiningBlock>> found;
  std::shared_ptr<FetchWake> wake = std::make_shared<FetchWake>();  // both clients'
  std::unique_ptr<Wrapper> wrapper;
  LoopClock::Instant built_at;
};

using Kinds = ::testing::Types<FakeKind<false>, FakeKind<true>>;
template <typename Kind>
using PollingDevfee = PollingFixture<Kind>;
TYPED_TEST_SUITE(PollingDevfee, Kinds);

TYPED_TEST(PollingDevfee, EverySwitchHandsOverTheTargetSessionsJobEvenWhenUnchanged) {
  this->build({"dev1"});
  this->start();
  auto& d = this->driver;
  EXPECT_EQ(std::vector<std::string>{"user:U"}, d.jobs());  // the dev fee session only stores

  // A kind that refreshes ticks every 50 ms, the other once a second.
  const auto tick = TypeParam::kRefreshes ? 50ms : 1000ms;
  // 100 ms before the window is due there must be no banner. From there the 50 ms steps bound the
  // start at 180 s plus one tick: 180.05 s for the refreshing kind, 181 s for the other.
  d.turn_at(179'900ms);
  EXPECT_EQ(0, d.banners(kStart));
  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStart) == 1; }, 50ms));
  EXPECT_LE(d.clock->now() - this->built_at, 180s + tick);
  EXPECT_EQ("devfee:D1", d.last_job());
  EXPECT_TRUE(this->wrapper->on_devfee());

  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStop) == 1; }, 50ms));
  EXPECT_LE(d.clock->now() - this->built_at, 195s + tick);
  // The user's work has not changed since it was handed over; it goes again.
  EXPECT_EQ("user:U", d.last_job());

  // The same address in the next window: its unchanged work goes again too.
  d.turn_at(195s + 2810s);
  // The clock now stands 3005 s after the build; a count of exactly two also rules out an extra
  // window in between.
  EXPECT_EQ(2, d.banners(kStart));
  EXPECT_EQ("devfee:D1", d.last_job());
  EXPECT_FALSE(d.ended());
}

TYPED_TEST(PollingDevfee, OnlyTheActiveSessionIsAskedAndAddressesAlternate) {
  this->build({"dev1", "dev2"});
  this->start();
  auto& d = this->driver;
  d.turn_at(180s);
  ASSERT_TRUE(this->wrapper->on_devfee());
  // Counted only after the switch, because the user's session was rightly asked up to then. Growth
  // from here on would mean that the idle session is still polled.
  const auto user_fetches = this->user().fetched_for.size();
  const auto user_refreshes = this->user().refreshes;
  d.turn_at(185s);
  d.turn_at(190s);
  EXPECT_EQ(user_fetches, this->user().fetched_for.size());
  EXPECT_EQ(user_refreshes, this->user().refreshes);
  if (TypeParam::kRefreshes) {
    EXPECT_GT(this->devfee().refreshes, 0);
  }

  ASSERT_TRUE(d.turns_until([&] { return !this->wrapper->on_devfee(); }, 1s));
  d.turn_at(195s + 2810s);
  ASSERT_TRUE(this->wrapper->on_devfee());
  EXPECT_EQ("devfee:D2", d.last_job());
  ASSERT_TRUE(d.turns_until([&] { return !this->wrapper->on_devfee(); }, 1s));
  // 7005 s after the build the third window has begun, and with two addresses the turn wraps round
  // to dev1.
  d.turn_at(195s + 2810s + 4000s);
  EXPECT_EQ("devfee:D1", d.last_job());

  // Fetches of the dev fee session, by address, with the start-up fetch first.
  std::vector<std::string> addresses;
  for (const auto& a : this->devfee().fetched_for) {
    // Repeated fetches for one address collapse into one entry, so dev1, dev1, dev2, dev2, dev1
    // becomes dev1, dev2, dev1.
    if (addresses.empty() || addresses.back() != a) addresses.push_back(a);
  }
  EXPECT_EQ((std::vector<std::string>{"dev1", "dev2", "dev1"}), addresses);
}

// A block the node accepted outdates the template of whichever session
// mines: its next fetch comes at once, not after the pause, on the dev fee
// session as on the user's. The clock stands still here.
TYPED_TEST(PollingDevfee, AnAcceptedBlockBringsTheActiveSessionsFetchForward) {
  this->build({"dev1"});
  this->start();
  auto& d = this->driver;
  // The user comes first because time only moves forward: the second pass advances the clock into
  // the window.
  for (const bool on_devfee : {false, true}) {
    SCOPED_TRACE(on_devfee ? "dev fee" : "user");
    if (on_devfee) {
      d.turn_at(180s);
      ASSERT_TRUE(this->wrapper->on_devfee());
    }
    auto& active = on_devfee ? this->devfee() : this->user();
    const auto fetches = active.fetched_for.size();
    const auto at = d.clock->now();
    this->wake->request();
    ASSERT_TRUE(d.run_until([&] { return active.fetched_for.size() == fetches + 1; }));
    // run_until stops at the first new fetch, so another turn is awaited before counting again; a
    // second fetch from the same request would show there.
    ASSERT_TRUE(d.wait_turn());
    EXPECT_EQ(at, d.clock->now());
    EXPECT_EQ(fetches + 1, active.fetched_for.size());
  }
}

TYPED_TEST(PollingDevfee, FailedSwitchFetchEndsListenAfterTheBanner) {
  this->build({"dev1", "dev2"});
  this->start();
  auto& d = this->driver;
  // Set after start, so the start-up fetches succeed and the failure meets the fetch made at the
  // switch. By then the banner is out and the dev fee session is active, but the miner's last job
  // is still the user's.
  this->node->failure = "node unreachable";
  d.turn_at(180s);
  ASSERT_TRUE(d.ended());
  ASSERT_TRUE(d.result() && !*d.result());
  EXPECT_EQ("node unreachable", d.result()->error().message);
  EXPECT_EQ(1, d.banners(kStart));
  EXPECT_TRUE(this->wrapper->on_devfee());
  EXPECT_EQ("user:U", d.last_job());
}

TYPED_TEST(PollingDevfee, StartupFailureOfEitherSessionIsReturned) {
  this->build({"dev1"});
  this->node->work.erase("dev1");
  this->node->failure = "template refused";
  // Run directly instead of through driver.start, so the error comes back as this task's result
  // and not through the driver.
  auto synced = testing::run_task(this->io, this->wrapper->startup_sync(this->driver.miner()));
  ASSERT_TRUE(synced && !*synced);
  EXPECT_EQ("template refused", synced->error().message);
}

}  // namespace
}  // namespace drovik::client
