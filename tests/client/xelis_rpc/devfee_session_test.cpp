/*
 * Runs a Xelis client that mines for a user and, in timed windows, for dev fee addresses, against
 * a fake node whose work tells which address it was made for. The fixture connects the client and
 * hands it to a driver that moves a test clock and records jobs as short strings. A test calls
 * build first, then either advances the driver past window edges or pushes found blocks through
 * the submit sender. It ends by comparing jobs, banners, log lines and the requests the node
 * received.
 */
#include "client/devfee_session_xelis.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "support/capture_logger.h"
#include "support/devfee_session_driver.h"
#include "support/fake_xelis_node.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// The miner work of each pay address starts with its own byte.
const std::map<std::string, std::uint8_t> kWorkSeed = {
    {"xel:user", 1}, {"xel:dev1", 2}, {"xel:dev2", 3}};

// Keeps no state between requests: the address travels inside the template text, so get_miner_work
// can find its seed again. "xel:dev1" gets the template "tpl-xel:dev1", and asking for work on
// that gives seed 2.
testing::FakeXelisNode::Responder node_by_address() {
  return [](const json& request) -> std::optional<std::string> {
    const std::string method = request.value("method", "");
    if (method == "get_block_template") {
      const std::string address = request["params"].value("address", "");
      return json{{"template", "tpl-" + address}, {"difficulty", "1000"}, {"height", 7}}.dump();
    }
    if (method == "get_miner_work") {
      // Drops the four characters of "tpl-". substr throws on a shorter template, so the two
      // branches must agree on the prefix. An address that is not in kWorkSeed gets seed 0.
      const std::string address = request["params"].value("template", "").substr(4);
      auto it = kWorkSeed.find(address);
      return json{{"miner_work", testing::xelis_miner_work(it == kWorkSeed.end() ? 0 : it->second)}}
          .dump();
    }
    if (method == "submit_block") return std::string("true");
    return std::string("null");
  };
}

// "user:N" or "devfee:N", N the first work byte.
std::string describe_job(const pow::MiningBlock& block) {
  const auto& job = std::get<pow::PoolJob>(block);
  return fmt::format("{}:{}", job.devfee ? "devfee" : "user", job.pre_pow_hash[0]);
}

struct XelisDevfeeFixture : ::testing::Test {
  XelisDevfeeFixture() { node.set_responder(node_by_address()); }
  // The driver stops first because it was started on *wrapper, which points into owned. run_for on
  // a stopped io_context returns at once, hence the restart before leftover handlers get their 20
  // ms.
  ~XelisDevfeeFixture() override {
    driver.stop();
    owned.reset();
    wrapper = nullptr;
    io.restart();
    io.run_for(20ms);
  }

  void build(std::vector<std::string> addresses) {
    auto url = xelis_rpc::parse_xelis_rpc_url(node.url());
    ASSERT_TRUE(url);
    xelis_rpc::XelisClientOptions options;
    options.limits = {drovik::testing::kPatience, drovik::testing::kPatience};
    options.stats.record_found_share = [this](std::string_view) { ++found_counted; };
    built_at = driver.clock->now();
    auto made = testing::run_task(
        io, connect_xelis_rpc_with_devfee(
                *url, "xel:user", counter, testing::devfee_plan(std::move(addresses)), options,
                DevfeeSessionSettings{"xelishash", driver.clock, &schedules}));
    // Two layers: an empty made means run_task gave up waiting, while an empty *made carries the
    // connect error.
    ASSERT_TRUE(made && *made) << (made ? made->error().message : "timed out");
    owned = std::move(**made);
    wrapper = dynamic_cast<XelisDevfeeSessionClient*>(owned.get());
    ASSERT_NE(nullptr, wrapper);
    driver.start(*wrapper, built_at);
  }

  // The pay addresses the dev fee session asked templates for, repeats folded.
  std::vector<std::string> devfee_template_addresses() const {
    std::vector<std::string> out;
    for (const auto& r : node.received("get_block_template")) {
      const std::string a = r["params"].value("address", "");
      // Compares with the last entry alone: dev1, dev1, dev2, dev1 gives dev1, dev2, dev1, so a
      // return to an earlier address stays visible.
      if (a != "xel:user" && (out.empty() || out.back() != a)) out.push_back(a);
    }
    return out;
  }

  int accepted_lines() const {
    int n = 0;
    for (const auto& l : logger.lines()) n += l.message == "Xelis block candidate accepted by node";
    return n;
  }

  testing::CaptureLogger logger;
  asio::io_context io;
  testing::FakeXelisNode node;
  testing::DevfeeSessionDriver driver{io, describe_job};
  DevfeeSchedules schedules;
  JobCounter counter = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::unique_ptr<MiningClient> owned;
  XelisDevfeeSessionClient* wrapper = nullptr;
  LoopClock::Instant built_at;
  std::atomic<int> found_counted{0};
};

constexpr auto kStart = testing::kDevfeeStartText;
constexpr auto kStop = testing::kDevfeeStopText;

TEST_F(XelisDevfeeFixture, WindowsHandOverEachSessionsWorkAndAlternateAddresses) {
  build({"xel:dev1", "xel:dev2"});
  auto& d = driver;
  EXPECT_EQ(std::vector<std::string>{"user:1"}, d.jobs());

  // No window at 179 s, one by 181 s, and closed again by 196 s. The upper bounds count from
  // built_at, which build reads before it connects.
  d.turn_at(179s);
  EXPECT_EQ(0, d.banners(kStart));
  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStart) == 1; }, 1s));
  EXPECT_LE(d.clock->now() - built_at, 181s);
  EXPECT_EQ("devfee:2", d.last_job());

  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStop) == 1; }, 1s));
  EXPECT_LE(d.clock->now() - built_at, 196s);
  // The node's work for the user is unchanged; the miner gets it back anyway.
  EXPECT_EQ("user:1", d.last_job());

  // At 3006 s the second window is open with the other address; at 7006 s the third is back at the
  // first one.
  d.turn_at(196s + 2810s);
  EXPECT_EQ(2, d.banners(kStart));
  EXPECT_EQ("devfee:3", d.last_job());
  ASSERT_TRUE(d.turns_until([&] { return d.banners(kStop) == 2; }, 1s));
  EXPECT_EQ("user:1", d.last_job());
  d.turn_at(196s + 2810s + 4000s);
  EXPECT_EQ(3, d.banners(kStart));
  EXPECT_EQ("devfee:2", d.last_job());
  EXPECT_EQ((std::vector<std::string>{"xel:dev1", "xel:dev2", "xel:dev1"}),
            devfee_template_addresses());
  EXPECT_FALSE(d.ended());
}

TEST_F(XelisDevfeeFixture, FoundBlocksAreSubmittedThroughTheSessionOfTheirJob) {
  build({"xel:dev1"});
  auto* dev = wrapper->devfee_client();
  // Both sessions hold a job although no window has opened yet, so a dev fee block can be
  // submitted right away.
  ASSERT_TRUE(dev->last_job() && wrapper->user_client().last_job());
  auto sender = wrapper->submit_sender();
  // One sender takes blocks of both sessions, so the job inside the block has to decide the route.
  ASSERT_EQ(TrySendStatus::Sent, sender.try_send(pow::MiningBlock(*dev->last_job())).status);
  ASSERT_TRUE(driver.run_until([&] { return accepted_lines() == 1; }));
  EXPECT_EQ(0, found_counted);  // the dev fee session does not count its blocks
  ASSERT_EQ(TrySendStatus::Sent,
            sender.try_send(pow::MiningBlock(*wrapper->user_client().last_job())).status);
  // accepted_lines counts over the whole log, so the second wait is for a total of 2.
  ASSERT_TRUE(driver.run_until([&] { return accepted_lines() == 2; }));
  EXPECT_EQ(1, found_counted);
  EXPECT_EQ(2u, node.received("submit_block").size());
}

}  // namespace
}  // namespace drovik::client
