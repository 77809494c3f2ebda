// Lines a pool can make the session repeat: new difficulties, and the counts
// of what was held back, written when due.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "client/stratum/session_support.h"
#include "common/as_tuple.h"
#include "support/capture_logger.h"

namespace drovik::stratum {
namespace {

using namespace test;
using testing::CaptureLogger;
using Level = log::Level;

std::string difficulty_line(double value) {
  return fmt::format(R"({{"id":null,"method":"mining.set_difficulty","params":[{}]}})", value);
}

// The timing of a session whose held-back counts are written at the next
// line of their kind only: the watcher's check, on the real timer, would
// find them due at any moment of a test that moves the clock.
StratumTiming counts_at_the_next_line() {
  StratumTiming timing;
  timing.count_check_period = std::chrono::hours(1);
  return timing;
}

// A session on a clock the test moves.
struct ClockedSession {
  explicit ClockedSession(StratumTiming timing = counts_at_the_next_line())
      : session(make(std::move(timing), clock)) {}

  static ChannelSession make(StratumTiming timing,
                             const std::shared_ptr<std::atomic<Clock::time_point>>& clock) {
    timing.now = [clock] { return clock->load(); };
    return ChannelSession(pow::Algorithm::Memhash, "pool.example.com:3333/rig1", "addr", "pw",
                          std::move(timing));
  }
  void at(Clock::duration since_start) { clock->store(start + since_start); }

  std::shared_ptr<std::atomic<Clock::time_point>> clock =
      std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
  const Clock::time_point start = clock->load();
  ChannelSession session;
};

// The messages at `level` that begin with `head`.
std::vector<std::string> lines_of(const CaptureLogger& logger, Level level, std::string_view head) {
  std::vector<std::string> out;
  for (const auto& line : logger.lines()) {
    if (line.level == level && line.message.starts_with(head)) out.push_back(line.message);
  }
  return out;
}

// The INFO line of a new difficulty: each change of a pool that retargets
// every few seconds, none for a refused value or the one in force sent
// again, and past the first few of a flood a count of the rest per period.
TEST(StratumNewDifficulty, EachChangeIsShownAndAFloodIsCounted) {
  {
    SCOPED_TRACE("a change every 5 s");
    CaptureLogger logger;
    ClockedSession clocked;
    std::vector<std::string> expected;
    for (int i = 1; i <= 14; ++i) {
      clocked.at(std::chrono::seconds(5 * i));
      ASSERT_TRUE(clocked.session.feed(difficulty_line(i)));
      expected.push_back(fmt::format("New diff by pool {}", i));
    }
    clocked.session.client.reset();
    EXPECT_EQ(expected, lines_of(logger, Level::Info, "New diff"));
  }
  {
    SCOPED_TRACE("refused values and the same value again");
    CaptureLogger logger;
    ClockedSession clocked;
    for (const double value : {2.0, -4.0, 0.0, 1e-50, 2.0, 4.0, 4.0}) {
      ASSERT_TRUE(clocked.session.feed(difficulty_line(value)));
    }
    EXPECT_EQ(4.0, clocked.session.client->session_difficulty());
    clocked.session.client.reset();
    const std::vector<std::string> expected{"New diff by pool 2", "New diff by pool 4"};
    EXPECT_EQ(expected, lines_of(logger, Level::Info, "New diff"));
    EXPECT_EQ(1u, lines_of(logger, Level::Warn, "Received invalid difficulty -4 ").size());
  }
  {
    SCOPED_TRACE("2,000 in a second cycling -4, 1, 2");
    CaptureLogger logger;
    ClockedSession clocked;
    const double cycle[] = {-4, 1, 2};
    for (int i = 0; i < 2000; ++i) {
      clocked.at(std::chrono::milliseconds(i / 2));
      ASSERT_TRUE(clocked.session.feed(difficulty_line(cycle[i % 3])));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
      expected.push_back("New diff by pool 1");
      expected.push_back("New diff by pool 2");
    }
    EXPECT_EQ(expected, lines_of(logger, Level::Info, "New diff"));
    // 1,333 changes, 10 of them shown.
    clocked.at(31s);
    ASSERT_TRUE(clocked.session.feed(difficulty_line(3)));
    expected.push_back("New diffs by pool: 1324 more in the last 31s; the last: 3");
    EXPECT_EQ(expected, lines_of(logger, Level::Info, "New diff"));
    clocked.at(32s);
    ASSERT_TRUE(clocked.session.feed(difficulty_line(5)));
    clocked.session.client.reset();
    expected.push_back("New diffs by pool: 1 more in the last 1s; the last: 5");
    EXPECT_EQ(expected, lines_of(logger, Level::Info, "New diff"));
  }
  {
    SCOPED_TRACE("standby");
    CaptureLogger logger;
    ClockedSession clocked;
    ASSERT_TRUE(clocked.session.feed(difficulty_line(5), false));
    EXPECT_TRUE(lines_of(logger, Level::Info, "New diff").empty());
    EXPECT_EQ(std::vector<std::string>{"Standby diff update by pool 5 (worker rig1)"},
              lines_of(logger, Level::Debug, "Standby diff"));
    // The difficulty it stood by with, sent again once it mines, is shown.
    ASSERT_TRUE(clocked.session.feed(difficulty_line(5)));
    ASSERT_TRUE(clocked.session.feed(difficulty_line(5)));
    EXPECT_EQ(std::vector<std::string>{"New diff by pool 5"},
              lines_of(logger, Level::Info, "New diff"));
  }
}

// A burst that stops is told of once its count is due, by the session's
// watcher on the session's clock, with no later line of its kind.
TEST(StratumRepeatedWarnings, ABurstThatStopsIsCountedWhenDue) {
  CaptureLogger logger;
  // Each wait a real millisecond, so the watcher checks often on the test's clock.
  auto waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  StratumTiming timing;
  timing.sleep = [waits](Clock::duration) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
    co_await timer.async_wait(kTuple);
    waits->fetch_add(1);
  };
  ClockedSession clocked(timing);
  auto& session = clocked.session;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.feed(R"({"id":null,"result":true,"error":null})"));
  }
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(session.feed(difficulty_line(i)));
  const std::string results =
      "Result responses with no ID for worker rig1: 2 more in the last 30s; the last: "
      "result=Plain(Some(true))";
  const std::string diffs = "New diffs by pool: 2 more in the last 30s; the last: 12";
  // Two whole waits after the clock moved: a check ran on it.
  const auto checked_at = [&](Clock::duration since_start) {
    clocked.at(since_start);
    const auto seen = waits->load();
    return drovik::testing::eventually([&] { return waits->load() >= seen + 2; });
  };
  ASSERT_TRUE(checked_at(29s));
  EXPECT_TRUE(lines_of(logger, Level::Warn, "Result responses with no ID").empty());
  EXPECT_TRUE(lines_of(logger, Level::Info, "New diffs").empty());
  clocked.at(30s);
  EXPECT_TRUE(drovik::testing::eventually([&] {
    return logger.contains(Level::Warn, results) && logger.contains(Level::Info, diffs);
  }));
  ASSERT_TRUE(checked_at(90s));
  session.client.reset();
  EXPECT_EQ(std::vector<std::string>{results},
            lines_of(logger, Level::Warn, "Result responses with no ID for worker"));
  EXPECT_EQ(std::vector<std::string>{diffs}, lines_of(logger, Level::Info, "New diffs"));
}

// Pool lines whose debug text would hold all of a long list: each line the
// session writes, the counts included, stays short.
TEST(StratumRepeatedWarnings, LinesOfLongListsStayShort) {
  const std::string long_text(200, 'x');
  std::string authorize = R"({"id":3,"method":"mining.authorize","params":["u")";
  for (int i = 0; i < 4000; ++i) authorize += fmt::format(R"(,"v{}")", i);
  authorize += "]}";
  std::string answer = R"({"id":null,"result":[[)";
  for (int i = 0; i < 1300; ++i) {
    answer += fmt::format(R"({}["{}","{}"])", i == 0 ? "" : ",", long_text, long_text);
  }
  answer += R"(],"ab",4],"error":null})";
  CaptureLogger logger;
  ClockedSession clocked;
  for (const auto& line : {authorize, answer, authorize, answer}) {
    ASSERT_TRUE(clocked.session.feed(line));
  }
  clocked.at(31s);
  ASSERT_TRUE(clocked.session.feed(authorize));
  ASSERT_TRUE(clocked.session.feed(answer));
  clocked.session.client.reset();
  for (const auto& line : logger.lines()) {
    EXPECT_LE(line.message.size(), 1024u) << line.message.substr(0, 200);
  }
  // Each in full and counted.
  for (const char* head : {"Unexpected command: Authorize(Positional([\"u\", <hidden>",
                           "Unexpected commands for worker rig1: 2 more in the last 31s",
                           "Result response with no ID: result=Subscribe(([(\"xxx",
                           "Result responses with no ID for worker rig1: 2 more in the last 31s"}) {
    EXPECT_EQ(1u, lines_of(logger, Level::Warn, head).size()) << head;
  }
}

}  // namespace
}  // namespace drovik::stratum
