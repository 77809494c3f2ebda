/*
 * Runs a gRPC mining client that pairs a user session with a dev fee session against a fake node,
 * and checks which session's work reaches the miner and when. The fixture owns the event loop, the
 * node, the driver with its clock and the fee schedules. A test builds the client, starts the
 * driver and moves time with turn_at or turns_until. It then reads the last job, the start and
 * stop banners, the log, and the requests the node received on each call. Parameterized suites
 * cover failures of the dev fee session and the outcome of building the pair.
 */
#include "client/devfee_session_grpc.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "miner/miner.h"
#include "support/capture_logger.h"
#include "support/devfee_session_driver.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using ::protowire::VecnodMessage;
using testing::FakeGrpcNode;
using testing::NodeReply;
using namespace std::chrono_literals;

constexpr int kUserCall = 1;  // the user's session connects first
constexpr int kDevfeeCall = 2;
constexpr std::int64_t kBaseTime = 1700000000000;

// Each pay address gets its own template, told apart by the header time.
const std::map<std::string, int> kTemplateOf = {
    {"vecnod:user", 1}, {"vecnod:dev1", 2}, {"vecnod:dev2", 3}};

// The map index becomes the header timestamp's offset from kBaseTime, so a template can be traced
// back to its address. "vecnod:dev1" gives kBaseTime + 2; an address missing from the map gives
// offset 0, which matches no real entry.
pow::RpcBlock block_for(const std::string& pay_address) {
  auto header = testing::vector_header_h1();
  auto it = kTemplateOf.find(pay_address);
  header.set_timestamp(kBaseTime + (it == kTemplateOf.end() ? 0 : it->second));
  return pow::block_with_header(header);
}

// `not_synced`: the address the node answers as not synced, without a block.
FakeGrpcNode::Responder node_by_address(std::string not_synced = "") {
  return testing::node_with_templates([not_synced](const std::string& address) {
    if (address == not_synced) return testing::template_response(std::nullopt, false);
    return testing::template_response(block_for(address), true);
  });
}

DevfeePlan plan_of(std::vector<std::string> addresses, float percent = 1.0f, float solo = 0.0f) {
  return testing::devfee_plan(std::move(addresses), percent, solo);
}

// "user:N" or "devfee:N" for the template of address N of `kTemplateOf`.
std::string describe_template(const pow::MiningBlock& block) {
  // std::get throws if the block holds something other than a Template, so this describes real
  // work only. A dev fee block for "vecnod:dev2" reads "devfee:3": the prefix comes from the
  // template's flag and the number from its timestamp, so a template with the wrong flag shows up
  // as a mismatch.
  const auto& t = std::get<pow::Template>(block);
  return fmt::format("{}:{}", t.devfee ? "devfee" : "user",
                     t.block->header().timestamp() - kBaseTime);
}

struct GrpcDevfeeFixture : ::testing::Test {
  GrpcDevfeeFixture() { node.set_responder(node_by_address()); }
  ~GrpcDevfeeFixture() override {
    // The client goes first, since its open calls would keep the live count above zero. The wait
    // then makes a leaked call fail the test that caused it, and the last short run lets handlers
    // still queued on the loop finish before the members are destroyed.
    drop_wrapper();
    EXPECT_TRUE(testing::run_io_until(io, [] { return grpc::live_node_calls() == 0; }));
    io.restart();
    io.run_for(10ms);
  }

  grpc::GrpcClientOptions options() {
    grpc::GrpcClientOptions o;
    o.stream.connect_timeout = drovik::testing::kPatience;
    o.stream.header_timeout = drovik::testing::kPatience;
    return o;
  }

  // Each build gets the same algorithm name, clock and pointer to the fixture's schedules. That is
  // how a second client picks up the schedule of the one before it.
  DevfeeSessionSettings settings() { return {"hoohash", driver.clock, &schedules}; }

  void build(DevfeePlan plan) {
    // Read before connecting and handed to the driver in start(), so the offsets given to turn_at
    // begin again with each build.
    built_at = driver.clock->now();
    auto made =
        testing::run_task(io, connect_grpc_with_devfee(node.url(), "vecnod:user", counter, false,
                                                       std::move(plan), options(), settings()));
    ASSERT_TRUE(made);
    ASSERT_TRUE(*made) << made->error().message;
    owned = std::move(**made);
    // The connect function's result is kept as a MiningClient, while the tests need calls such as
    // on_devfee() and schedule(). The raw pointer is a view into `owned` and is valid only as long
    // as that is.
    wrapper = dynamic_cast<GrpcDevfeeSessionClient*>(owned.get());
    ASSERT_NE(nullptr, wrapper);
  }

  // register, startup_sync, then `listen` in the background.
  void start() { driver.start(*wrapper, built_at); }

  void drop_wrapper() {
    // The driver is working on the client, so it must stop before the client is destroyed. An
    // io_context that ran out of work returns at once from later runs until restart() is called,
    // hence the restart before the pending handlers get their 20 ms. The destructor calls this as
    // well, so it has to work when nothing is left to drop.
    driver.stop();
    owned.reset();
    wrapper = nullptr;
    io.restart();
    io.run_for(20ms);
  }

  void turn_at(std::chrono::milliseconds at) { driver.turn_at(at); }
  bool turns_until(const std::function<bool()>& done, LoopClock::Duration step = 5ms) {
    return driver.turns_until(done, step);
  }
  std::string last_job() { return driver.last_job(); }
  int banners(std::string_view which) const { return driver.banners(which); }

  // Addresses come back in the order the node received them, duplicates included, so a test can
  // see both the rotation and any needless request.
  std::vector<std::string> template_requests(int call) const {
    std::vector<std::string> out;
    for (const auto& m : node.received_on(call)) {
      if (m.payload_case() == VecnodMessage::kGetBlockTemplateRequest)
        out.push_back(m.get_block_template_request().pay_address());
    }
    return out;
  }
  int submissions(int call) const {
    int n = 0;
    for (const auto& m : node.received_on(call))
      n += m.payload_case() == VecnodMessage::kSubmitBlockRequest;
    return n;
  }

  bool both_have_templates() {
    // devfee_client() is tested before use because it can be null, as it is once the dev fee
    // session has been disabled.
    return wrapper->user_client().current_template() && wrapper->devfee_client() &&
           wrapper->devfee_client()->current_template();
  }

  testing::CaptureLogger logger;
  asio::io_context io;
  FakeGrpcNode node;
  testing::DevfeeSessionDriver driver{io, describe_template};
  DevfeeSchedules schedules;
  // Shared by both sessions, and by every client the fixture builds.
  grpc::JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::unique_ptr<MiningClient> owned;
  GrpcDevfeeSessionClient* wrapper = nullptr;
  // The order of these members matters: they are destroyed in reverse, so the client in `owned`
  // goes before the schedules it points to and the loop it runs on.
  LoopClock::Instant built_at;
};

constexpr auto kStart = testing::kDevfeeStartText;
constexpr auto kStop = testing::kDevfeeStopText;

TEST_F(GrpcDevfeeFixture, WindowsSwitchJobsAndAlternateAddresses) {
  build(plan_of({"vecnod:dev1", "vecnod:dev2"}));
  start();
  ASSERT_TRUE(turns_until([&] { return both_have_templates(); }));
  EXPECT_EQ("user:1", last_job());  // the dev fee template is only stored

  // The first window opens at 180 s whatever the credit: at 1% only 1.8 s has been earned by then.
  // Checking 100 ms before and then exactly on the mark pins the boundary.
  turn_at(179'900ms);
  EXPECT_EQ(0, banners(kStart));
  turn_at(180s);
  EXPECT_EQ(1, banners(kStart));
  EXPECT_TRUE(wrapper->on_devfee());
  EXPECT_EQ("devfee:2", last_job());
  // The first address is already the session's: no new template request.
  EXPECT_EQ(std::vector<std::string>{"vecnod:dev1"}, template_requests(kDevfeeCall));

  turn_at(194'900ms);
  EXPECT_EQ(0, banners(kStop));
  turn_at(195s);
  EXPECT_EQ(1, banners(kStop));
  EXPECT_FALSE(wrapper->on_devfee());
  EXPECT_EQ("user:1", last_job());
  // 195 s at 1% earns 1.95 s and the window spent 15 s, so the credit is 1.95 - 15 = -13.05.
  EXPECT_NEAR(-13.05, wrapper->schedule().credit, 0.01);

  // 1% of the time: the credit grows back to 15 s about 2805 s later.
  turn_at(195s + 2800s);
  // After 2800 s the credit is -13.05 + 28 = 14.95, just short of 15; after 2806 s it is 15.01 and
  // the window opens.
  EXPECT_EQ(1, banners(kStart));
  turn_at(195s + 2806s);
  EXPECT_EQ(2, banners(kStart));
  // The second address needs its own template, which comes with the node's answer.
  ASSERT_TRUE(turns_until([&] { return last_job() == "devfee:3"; })) << last_job();
  EXPECT_EQ((std::vector<std::string>{"vecnod:dev1", "vecnod:dev2"}),
            template_requests(kDevfeeCall));

  // One-second steps get through the 15 s window in few turns.
  ASSERT_TRUE(turns_until([&] { return banners(kStop) == 2; }, 1s));
  EXPECT_EQ("user:1", last_job());
  turn_at(195s + 2806s + 4000s);
  EXPECT_EQ(3, banners(kStart));
  ASSERT_TRUE(turns_until([&] { return last_job() == "devfee:2"; })) << last_job();
  // The third window wraps round to the first address. A request goes out again because the
  // session had moved to the second address in between.
  EXPECT_EQ((std::vector<std::string>{"vecnod:dev1", "vecnod:dev2", "vecnod:dev1"}),
            template_requests(kDevfeeCall));
  EXPECT_EQ(std::vector<std::string>{"vecnod:user"}, template_requests(kUserCall));
  EXPECT_FALSE(driver.ended());
}

TEST_F(GrpcDevfeeFixture, EndOfWindowTakesTheWorkersOffDevfeeWorkWhenTheUserNodeIsNotSynced) {
  node.set_responder(node_by_address("vecnod:user"));
  build(plan_of({"vecnod:dev1"}));
  start();
  // both_have_templates() could not become true here, as the user's node answers without a block.
  // Waiting for template_answered() shows that the answer came and was empty.
  ASSERT_TRUE(turns_until([&] {
    return wrapper->user_client().template_answered() && wrapper->devfee_client() &&
           wrapper->devfee_client()->current_template();
  }));
  EXPECT_EQ("pause", last_job());
  turn_at(180s);
  EXPECT_EQ("devfee:2", last_job());
  turn_at(195s);
  EXPECT_EQ(1, banners(kStop));
  // With no user template to return to, the miner must be paused; otherwise it would go on hashing
  // the dev fee job after its window closed.
  EXPECT_EQ("pause", last_job());
}

TEST_F(GrpcDevfeeFixture, FoundBlocksGoToTheSessionOfTheirJob) {
  build(plan_of({"vecnod:dev1"}));
  start();
  ASSERT_TRUE(turns_until([&] { return both_have_templates(); }));
  auto sender = wrapper->submit_sender();
  // No window has opened yet, so the miner is on user work. The block still goes out on the dev
  // fee call, which shows that the job decides the route and not the side being mined at the
  // moment.
  ASSERT_EQ(TrySendStatus::Sent,
            sender.try_send(pow::Template{block_for("vecnod:dev1"), true}).status);
  ASSERT_TRUE(turns_until([&] { return submissions(kDevfeeCall) == 1; }));
  ASSERT_EQ(TrySendStatus::Sent,
            sender.try_send(pow::Template{block_for("vecnod:user"), false}).status);
  ASSERT_TRUE(turns_until([&] { return submissions(kUserCall) == 1; }));
  // Checked again after the user's block arrived, to show that it was not sent on both calls.
  EXPECT_EQ(1, submissions(kDevfeeCall));
}

struct FailureCase {
  const char* name;
  bool at_startup;
  const char* warning;
};

// Runs the same expectations for a session that dies before listening and one that dies while
// listening. `warning` is only the start of the log line, as the node's own error text follows it.
class DevfeeSessionFailure : public GrpcDevfeeFixture,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DevfeeSessionFailure, DisablesTheDevfeeSessionAndMiningGoesOn) {
  const auto& c = GetParam();
  build(plan_of({"vecnod:dev1"}));
  if (c.at_startup) {
    ASSERT_TRUE(node.push_to(kDevfeeCall, {testing::FinishCall{::grpc::Status(
                                              ::grpc::StatusCode::UNAVAILABLE, "node gone")}}));
    // The end of the stream must have arrived before startup_sync reads it;
    // gRPC's threads bring it in their own time.
    bool synced = true;
    (void)drovik::testing::eventually([&] {
      io.restart();
      io.run_for(5ms);
      const auto sync = testing::run_task(io, wrapper->startup_sync(driver.miner()));
      synced = sync && *sync;
      return !synced || !wrapper->has_devfee_session();
    });
    ASSERT_TRUE(synced);
    start();
  } else {
    start();
    ASSERT_TRUE(turns_until([&] { return both_have_templates(); }));
    ASSERT_TRUE(node.push_to(kDevfeeCall, {testing::FinishCall{::grpc::Status(
                                              ::grpc::StatusCode::UNAVAILABLE, "node gone")}}));
    ASSERT_TRUE(turns_until([&] { return !wrapper->has_devfee_session(); }));
  }
  ASSERT_FALSE(wrapper->has_devfee_session());
  const auto lines = logger.lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.level == log::Level::Warn && l.message.starts_with(c.warning);
  });
  ASSERT_NE(lines.end(), warning);
  EXPECT_TRUE(warning->message.ends_with(". Disabling devfee session.")) << warning->message;
  EXPECT_EQ("drovik::client::grpc", warning->target);

  ASSERT_TRUE(turns_until([&] { return wrapper->user_client().current_template() != nullptr; }));
  // 200 s is past the 180 s mark, so a schedule still running would have shown a start banner.
  turn_at(200s);
  EXPECT_EQ(0, banners(kStart));
  EXPECT_FALSE(driver.ended());
  EXPECT_EQ("user:1", last_job());

  // A block of the dead session is dropped without a line; the user's still goes.
  auto sender = wrapper->submit_sender();
  ASSERT_EQ(TrySendStatus::Sent,
            sender.try_send(pow::Template{block_for("vecnod:dev1"), true}).status);
  bool sent = false;
  ASSERT_TRUE(turns_until([&] {
    // try_send can return something other than Sent, so it is retried on each turn. The `sent ||`
    // guard stops after the first success; a second block would break the count of one below.
    sent = sent || sender.try_send(pow::Template{block_for("vecnod:user"), false}).status ==
                       TrySendStatus::Sent;
    return sent;
  }));
  ASSERT_TRUE(turns_until([&] { return submissions(kUserCall) == 1; }));
  for (const auto& l : logger.lines()) EXPECT_EQ(std::string::npos, l.message.find("dispatch"));
}

// The generator's result becomes part of the test name, so each `name` must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Grpc, DevfeeSessionFailure,
    ::testing::Values(FailureCase{"startup", true, "Devfee vecnod startup sync failed: "},
                      FailureCase{"listen", false, "Devfee vecnod session failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrpcDevfeeFixture, DevfeeSessionFailingDuringAWindowHandsTheMinerBackToTheUser) {
  build(plan_of({"vecnod:dev1"}));
  start();
  ASSERT_TRUE(turns_until([&] { return both_have_templates(); }));
  turn_at(180s);
  ASSERT_EQ("devfee:2", last_job());
  ASSERT_TRUE(node.push_to(kDevfeeCall, {testing::FinishCall{::grpc::Status(
                                            ::grpc::StatusCode::UNAVAILABLE, "node gone")}}));
  ASSERT_TRUE(turns_until([&] { return !wrapper->has_devfee_session(); }));
  EXPECT_TRUE(logger.contains(log::Level::Warn, "Devfee vecnod session failed: "));
  // The stop banner appears without a turn to 195 s: losing the session closes the window early.
  EXPECT_EQ(1, banners(kStop));
  EXPECT_FALSE(wrapper->on_devfee());
  EXPECT_EQ("user:1", last_job());
  EXPECT_FALSE(driver.ended());
}

TEST_F(GrpcDevfeeFixture, UserSessionFailureEndsListen) {
  build(plan_of({"vecnod:dev1"}));
  start();
  ASSERT_TRUE(node.push_to(kUserCall, {testing::FinishCall{::grpc::Status(
                                          ::grpc::StatusCode::UNAVAILABLE, "node gone")}}));
  ASSERT_TRUE(turns_until([&] { return driver.ended(); }));
  // The first test makes sure listen returned a result, the second that the result is an error.
  ASSERT_TRUE(driver.result() && !*driver.result());
  EXPECT_TRUE(driver.result()->error().message.starts_with("User vecnod session failed: "))
      << driver.result()->error().message;
}

TEST_F(GrpcDevfeeFixture, ReconnectKeepsTheScheduleOfTheAlgorithm) {
  build(plan_of({"vecnod:dev1"}));
  start();
  turn_at(100s);
  EXPECT_EQ(0, banners(kStart));
  drop_wrapper();
  driver.clock->advance(30s);  // the pause between connections counts for neither side
  build(plan_of({"vecnod:dev1"}));
  start();
  // 100 s on the first connection plus 80 s on this one makes 180 s. Had the 30 s pause counted,
  // the window would have opened at 50 s.
  turn_at(79'900ms);
  EXPECT_EQ(0, banners(kStart));
  turn_at(80s);
  EXPECT_EQ(1, banners(kStart));
}

// Time after the dev fee session failed earns no credit and is no step toward
// the first window; the time before it still counts on the next connection.
TEST_F(GrpcDevfeeFixture, TimeWithoutADevfeeSessionEarnsNoCredit) {
  build(plan_of({"vecnod:dev1"}, 5.0f));
  start();
  ASSERT_TRUE(turns_until([&] { return both_have_templates(); }));
  turn_at(100s);
  ASSERT_TRUE(node.push_to(kDevfeeCall, {testing::FinishCall{::grpc::Status(
                                            ::grpc::StatusCode::UNAVAILABLE, "node gone")}}));
  ASSERT_TRUE(turns_until([&] { return !wrapper->has_devfee_session(); }));
  // Ten hours at 5% would be 1800 s of credit, and far beyond the 180 s mark, if this time
  // counted.
  turn_at(10h);
  drop_wrapper();
  build(plan_of({"vecnod:dev1"}, 5.0f));
  start();
  turn_at(79'800ms);
  EXPECT_EQ(0, banners(kStart));
  // The 100 s before the failure plus 80 s now reach 180 s.
  turn_at(80s);
  EXPECT_EQ(1, banners(kStart));
}

struct BuildCase {
  const char* name;
  DevfeePlan plan;
  bool devfee_connect_fails;
  const char* error;  // nullptr: built
  double fraction;    // when built
};

class GrpcDevfeeBuild : public GrpcDevfeeFixture,
                        public ::testing::WithParamInterface<BuildCase> {};

TEST_P(GrpcDevfeeBuild, ErrorsAndFeeFraction) {
  const auto& c = GetParam();
  // Stands in for the connect step so that the dev fee side can be refused while the user's still
  // reaches the node. It captures by reference, so the locals must outlive the run of the task;
  // `address` is taken by value to survive suspension.
  auto connect = [&](std::string address,
                     bool devfee) -> asio::awaitable<Expected<std::unique_ptr<grpc::GrpcClient>>> {
    if (devfee && c.devfee_connect_fails) co_return Error{"dev session refused"};
    co_return co_await grpc::connect_grpc_client(node.url(), std::move(address), counter, false,
                                                 devfee, options());
  };
  auto made = testing::run_task(
      io, build_devfee_session<GrpcDevfeeMember>(c.plan, "vecnod:user", connect, settings()));
  ASSERT_TRUE(made);
  if (c.error) {
    ASSERT_FALSE(*made);
    EXPECT_EQ(c.error, made->error().message);
    // This holds for the empty address list too: that error is reported only after the user's
    // session has connected.
    EXPECT_EQ(1, node.calls());  // the user's session was connected, then dropped
    EXPECT_TRUE(testing::run_io_until(
        io, [] { return grpc::live_node_calls() == 0; }, drovik::testing::kPatience))
        << grpc::live_node_calls() << " calls live";
    return;
  }
  ASSERT_TRUE(*made) << made->error().message;
  EXPECT_DOUBLE_EQ(c.fraction, (**made)->schedule().fee_fraction);
  // Handing the client to the fixture lets its destructor drop it and check that both calls end.
  owned = std::move(**made);
}

// A solo percent above zero replaces the pool percent: 2 and 3 give 0.03, while 2 and 0 give 0.02.
// A solo percent of 100 is capped at 0.99. The 0 in the error cases is not read.
INSTANTIATE_TEST_SUITE_P(
    Grpc, GrpcDevfeeBuild,
    ::testing::Values(
        BuildCase{"no_addresses", plan_of({}), false, "Devfee address list must not be empty", 0},
        BuildCase{"devfee_refused", plan_of({"vecnod:dev1"}), true, "dev session refused", 0},
        BuildCase{"solo_percent", plan_of({"vecnod:dev1"}, 2, 3), false, nullptr, 0.03},
        BuildCase{"pool_percent", plan_of({"vecnod:dev1"}, 2, 0), false, nullptr, 0.02},
        BuildCase{"clamped", plan_of({"vecnod:dev1"}, 2, 100), false, nullptr, 0.99}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovik::client
