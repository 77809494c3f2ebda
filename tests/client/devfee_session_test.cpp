/*
 * Checks the task that takes found blocks from one wrapper channel and passes them on to the
 * user's or the dev fee session's channel. A test calls start, pushes blocks in with dispatch and
 * reads them with next; the task advances only while one of these helpers or the test itself runs
 * the io context. Dropping a receiver or clearing the dev fee route shows how undeliverable blocks
 * are treated. The fixture can run the standby's forwarding task in place of the wrapper's.
 */
#include "client/devfee_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/devfee_standby.h"
#include "support/capture_logger.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;

// The leading flag decides about templates: with true they follow their dev fee mark, with false
// they go to the user even when marked. Pool jobs follow their mark under both rules.
constexpr DispatchRules kByMark{true, "test", "Submit dispatch failed"};
constexpr DispatchRules kFlatByMark{false, "test", "Xelis RPC submit dispatch failed"};

pow::MiningBlock found_template(bool devfee) {
  return pow::Template{pow::RpcBlock{}, devfee};
}

pow::MiningBlock found_job(bool devfee, std::string id) {
  pow::PoolJob job;
  job.job_id = std::move(id);
  job.devfee = devfee;
  return job;
}

// One dispatch task between a wrapper channel and two session channels.
struct DispatchFixture : ::testing::Test {
  // `standby`: the dev fee standby's forwarding task instead.
  void start(DispatchRules rules, bool standby = false) {
    auto [user_send, user_recv] = make_channel<pow::MiningBlock>(8);
    auto [dev_send, dev_recv] = make_channel<pow::MiningBlock>(8);
    // With room for one block, this channel is often full, which dispatch must handle. The session
    // channels hold 8, more than a test here sends, so they never fill up.
    auto [found_send, found_recv] = make_channel<pow::MiningBlock>(1);
    // emplace lets a test call start again, as the loop over cases does. The earlier task must
    // have ended and `ended` must be false again by then, or a wait on it would return at once.
    user.emplace(std::move(user_recv));
    devfee.emplace(std::move(dev_recv));
    found = std::move(found_send);
    routes = std::make_shared<ShareRoutes>(std::move(user_send), std::move(dev_send));
    auto task = standby ? devfee_share_forward_task(std::move(found_recv), routes)
                        : submit_dispatch(std::move(found_recv), routes, rules);
    // The exception is ignored, so a task that throws counts as ended too.
    boost::asio::co_spawn(io, std::move(task), [this](std::exception_ptr) { ended = true; });
  }
  // The completion handler writes `ended` through this, so the task has to finish before the
  // members go. It finishes only when every sender is closed; a copy left open in a test would
  // make this wait last the full patience.
  ~DispatchFixture() override {
    found.close();
    routes.reset();
    run_until([&] { return ended; });
  }

  // Sends through the wrapper's channel, running the task while it is full.
  void dispatch(pow::MiningBlock block) {
    // Starts as Full with the block inside, so the first attempt looks like a retry. On Full,
    // try_send gives the block back in `item`, ready for the next pass.
    TrySendResult<pow::MiningBlock> sent{TrySendStatus::Full, std::move(block)};
    ASSERT_TRUE(run_until([&] {
      sent = found.try_send(std::move(*sent.item));
      return sent.status != TrySendStatus::Full;
    }));
    // A closed channel ends the loop as well, so the status is checked here.
    ASSERT_EQ(TrySendStatus::Sent, sent.status);
  }

  // Runs the task until a block reaches `session`.
  std::optional<pow::MiningBlock> next(Receiver<pow::MiningBlock>& session) {
    std::optional<pow::MiningBlock> got;
    // try_receive takes the block out of the channel, so the condition has to store it in `got`.
    // The result stays empty when the patience runs out.
    run_until([&] { return (got = session.try_receive()).has_value(); });
    return got;
  }

  bool run_until(const std::function<bool()>& cond) {
    return testing::run_io_until(io, cond, drovik::testing::kPatience);
  }

  testing::CaptureLogger logger;
  boost::asio::io_context io;
  // Optional so that a test can drop the receiver, which closes the channel as a vanished client
  // would.
  std::optional<Receiver<pow::MiningBlock>> user;
  std::optional<Receiver<pow::MiningBlock>> devfee;
  Sender<pow::MiningBlock> found;
  std::shared_ptr<ShareRoutes> routes;
  bool ended = false;
};

struct RouteCase {
  // Also the suffix of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  DispatchRules rules;
  pow::MiningBlock block;
  bool to_devfee;
};

class DispatchRoutes : public DispatchFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(DispatchRoutes, BlockReachesTheSessionOfItsJob) {
  const auto& c = GetParam();
  start(c.rules);
  // The parameter is const and is compared with the result below, so a clone is sent.
  dispatch(pow::clone_mining_block(c.block));
  auto& want = c.to_devfee ? *devfee : *user;
  auto& other = c.to_devfee ? *user : *devfee;
  auto got = next(want);
  ASSERT_TRUE(got);
  EXPECT_EQ(c.block, *got);
  EXPECT_FALSE(other.try_receive());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DispatchRoutes,
    ::testing::Values(RouteCase{"template_user", kByMark, found_template(false), false},
                      RouteCase{"template_devfee", kByMark, found_template(true), true},
                      RouteCase{"job_devfee", kByMark, found_job(true, "j"), true},
                      RouteCase{"flat_job_user", kFlatByMark, found_job(false, "j"), false},
                      RouteCase{"flat_job_devfee", kFlatByMark, found_job(true, "j"), true},
                      // A kind without dev fee templates sends every template to the user.
                      RouteCase{"flat_template_devfee", kFlatByMark, found_template(true), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchFixture, DevfeeBlockWithoutDevfeeSessionIsDroppedQuietly) {
  start(kByMark);
  // The running task shares this object, so the change takes effect although the task was started
  // before it.
  routes->set_devfee(std::nullopt);
  dispatch(found_job(true, "dev"));
  dispatch(found_job(false, "user"));
  auto got = next(*user);  // behind the dev fee block
  ASSERT_TRUE(got);
  EXPECT_EQ("user", std::get<pow::PoolJob>(*got).job_id);
  EXPECT_FALSE(devfee->try_receive());
  // A missing dev fee route is a normal state and logs nothing, unlike a route whose channel is
  // closed.
  EXPECT_TRUE(logger.lines().empty());
}

TEST_F(DispatchFixture, ClosedSessionGivesWarningAndTheNextBlockStillGoes) {
  start(kFlatByMark);
  user.reset();  // the user's client is gone
  dispatch(found_job(false, "lost"));
  dispatch(found_job(true, "dev"));
  auto got = next(*devfee);  // behind the lost block
  ASSERT_TRUE(got);
  EXPECT_EQ("dev", std::get<pow::PoolJob>(*got).job_id);
  ASSERT_EQ(1u, logger.lines().size());
  EXPECT_EQ(log::Level::Warn, logger.lines()[0].level);
  EXPECT_EQ("Xelis RPC submit dispatch failed: channel closed", logger.lines()[0].message);
}

// Every block found while a session's channel stays closed meets it: one
// line in full, the rest counted in one line when the task ends.
TEST_F(DispatchFixture, ClosedSessionWarnsOnceAndCountsTheRest) {
  struct Case {
    const char* name;
    bool standby;
    const char* full;
    // Only the opening of the line, since the elapsed time that follows varies.
    const char* counted;
  };
  const Case cases[] = {
      {"node wrapper", false, "Xelis RPC submit dispatch failed: channel closed",
       "Xelis RPC submit dispatch failed (channel closed): 4 more in the last "},
      {"pool standby", true, "Submit dispatch failed: channel closed",
       "Submit dispatch failed (channel closed): 4 more in the last "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    ended = false;
    // The rules reach only the wrapper's task; the standby's task has its own text, so the
    // expected lines differ although both cases pass kFlatByMark.
    start(kFlatByMark, c.standby);
    user.reset();  // the user's client is gone
    // Five lost blocks give one full warning and four counted ones, hence "4 more" in the expected
    // text.
    for (int i = 0; i < 5; ++i) dispatch(found_job(false, "lost"));
    ASSERT_TRUE(run_until([&] { return !logger.lines().empty(); }));
    ASSERT_EQ(1u, logger.lines().size());
    EXPECT_EQ(log::Level::Warn, logger.lines()[0].level);
    EXPECT_EQ(c.full, logger.lines()[0].message);
    // The count is logged when the task ends, and closing the last sender is what ends it.
    found.close();
    ASSERT_TRUE(run_until([&] { return ended; }));
    ASSERT_EQ(2u, logger.lines().size());
    EXPECT_EQ(log::Level::Warn, logger.lines()[1].level);
    EXPECT_TRUE(logger.lines()[1].message.starts_with(c.counted)) << logger.lines()[1].message;
  }
}

TEST_F(DispatchFixture, EndsOnceEverySenderIsGone) {
  start(kByMark);
  auto worker_copy = found;
  // Closes this handle only; the copy keeps the channel open.
  found.close();
  io.restart();
  // Gives a task that wrongly watched just the first sender time to end.
  io.run_for(20ms);
  EXPECT_FALSE(ended);  // a worker still holds a sender
  worker_copy.close();
  EXPECT_TRUE(run_until([&] { return ended; }));
}

}  // namespace
}  // namespace drovik::client
