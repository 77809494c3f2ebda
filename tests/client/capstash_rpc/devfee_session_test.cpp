#include "client/devfee_session_capstash.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/capture_logger.h"
#include "support/devfee_session_driver.h"
#include "support/http_test_server.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kUserAddress = "cap1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn24qm32";
constexpr std::string_view kDevAddress = "cap1qyqsjygeyy5nzw2pf9g4jctfw9ucrzv3n8z4ydc";

// One unchanging template: whatever a session is handed after a switch
// comes from the switch itself, not from new work at the node.
std::string session_template() {
  json tmpl = json::parse(R"({"previousblockhash": ")" + std::string(62, '0') +
                          R"(01", "bits": "207fffff", "version": 536870912,
      "curtime": 1700000000, "height": 100000, "coinbasevalue": 5000000000,
      "transactions": []})");
  return json{{"result", tmpl}, {"error", nullptr}, {"id", "1"}}.dump();
}

struct CapstashDevfeeFixture : ::testing::Test {
  CapstashDevfeeFixture() {
    // Every block is accepted: its verdict is null.
    server.answer("/", [](const std::string& body) {
      if (body.find("\"submitblock\"") != std::string::npos)
        return testing::respond(200, R"({"result":null,"error":null,"id":"1"})");
      return testing::respond(200, session_template());
    });
    driver.miner().algorithm = pow::Algorithm::Capstash;
  }
  ~CapstashDevfeeFixture() override {
    driver.stop();
    owned.reset();
    wrapper = nullptr;
    io.restart();
    io.run_for(50ms);
  }

  void build(std::vector<std::string> addresses) {
    capstash::CapstashClientOptions options;
    options.stats.record_found_share = [this](std::string_view) { ++found_counted; };
    built_at = driver.clock->now();
    auto made = testing::run_task(
        io, start_capstash_rpc_with_devfee(
                capstash::CapstashRpcSettings{"127.0.0.1", server.port(), "/", "u", "p"},
                std::string(kUserAddress), counter, testing::devfee_plan(std::move(addresses)),
                options, DevfeeSessionSettings{"capstash", driver.clock, &schedules}));
    ASSERT_TRUE(made && *made) << (made ? made->error().message : "timed out");
    owned = std::move(**made);
    wrapper = dynamic_cast<CapstashDevfeeSessionClient*>(owned.get());
    ASSERT_NE(nullptr, wrapper);
    driver.start(*wrapper, built_at);
  }

  // Names a job by its session; keeps the latest job of each.
  std::string describe(const pow::MiningBlock& block) {
    const auto& job = std::get<pow::PoolJob>(block);
    (job.devfee ? last_devfee_job : last_user_job) = job;
    return job.devfee ? "devfee" : "user";
  }

  int submissions() const {
    int n = 0;
    for (const auto& body : server.request_bodies())
      n += body.find("\"submitblock\"") != std::string::npos;
    return n;
  }

  testing::CaptureLogger logger;
  testing::HttpTestServer server;
  asio::io_context io;
  testing::DevfeeSessionDriver driver{io, [this](const auto& b) { return describe(b); }};
  DevfeeSchedules schedules;
  JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::unique_ptr<MiningClient> owned;
  CapstashDevfeeSessionClient* wrapper = nullptr;
  LoopClock::Instant built_at;
  std::optional<pow::PoolJob> last_user_job;
  std::optional<pow::PoolJob> last_devfee_job;
  std::atomic<int> found_counted{0};
};

constexpr auto kStart = testing::kDevfeeStartText;
constexpr auto kStop = testing::kDevfeeStopText;

TEST_F(CapstashDevfeeFixture, EverySwitchHandsOverTheSessionsJobOfAnUnchangedTemplate) {
  build({std::string(kDevAddress), std::string(kUserAddress)});
  auto& d = driver;
  EXPECT_EQ(std::vector<std::string>{"user"}, d.jobs());

  d.turn_at(179'900ms);
  EXPECT_EQ(0, d.banners(kStart));
  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStart) == 1; }, 50ms));
  EXPECT_LE(d.clock->now() - built_at, 180'050ms);
  EXPECT_EQ("devfee", d.last_job());
  EXPECT_EQ(kDevAddress, wrapper->devfee_client()->payout_address());

  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStop) == 1; }, 50ms));
  EXPECT_LE(d.clock->now() - built_at, 195'050ms);
  EXPECT_EQ("user", d.last_job());

  // The next window pays the second address.
  d.turn_at(196s + 2810s);
  EXPECT_EQ(2, d.banners(kStart));
  EXPECT_EQ("devfee", d.last_job());
  EXPECT_EQ(kUserAddress, wrapper->devfee_client()->payout_address());
  EXPECT_TRUE(last_devfee_job && last_devfee_job->devfee);
  EXPECT_FALSE(d.ended());
}

TEST_F(CapstashDevfeeFixture, FoundBlocksAreSubmittedThroughTheSessionOfTheirJob) {
  build({std::string(kDevAddress)});
  driver.turn_at(180s);
  ASSERT_TRUE(last_user_job && last_devfee_job);
  auto sender = wrapper->submit_sender();
  ASSERT_EQ(TrySendStatus::Sent, sender.try_send(pow::MiningBlock(*last_devfee_job)).status);
  ASSERT_TRUE(driver.run_until([&] { return submissions() == 1; }));
  io.restart();
  io.run_for(200ms);  // the verdict: a dev fee block is not counted
  EXPECT_EQ(0, found_counted);
  ASSERT_EQ(TrySendStatus::Sent, sender.try_send(pow::MiningBlock(*last_user_job)).status);
  ASSERT_TRUE(driver.run_until([&] { return found_counted == 1; }));
  EXPECT_EQ(2, submissions());
}

}  // namespace
}  // namespace drovik::client
