// Lines a pool can make the session repeat: new difficulties, and the counts
// of what was held back, written when due.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "client/stratum/session_support.h"
#include "common/as_tuple.h"
#include "support/capture_logger.h"
#include "support/eventually.h"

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

// A clocked session whose watcher waits a real millisecond each time, so
// that it checks the counts often on the test's clock.
struct WatcherWaits {
  std::shared_ptr<std::atomic<std::uint64_t>> waits =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};
struct WatchedSession : WatcherWaits, ClockedSession {
  WatchedSession() : ClockedSession(timing(waits)) {}

  static StratumTiming timing(const std::shared_ptr<std::atomic<std::uint64_t>>& waits) {
    StratumTiming timing;
    timing.sleep = [waits](Clock::duration) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(1));
      co_await timer.async_wait(kTuple);
      waits->fetch_add(1);
    };
    return timing;
  }
  // Moves the clock; true once two whole waits after that ended: a check
  // ran on it.
  bool checked_at(Clock::duration since_start) {
    at(since_start);
    const auto seen = waits->load();
    return drovik::testing::eventually([&] { return waits->load() >= seen + 2; });
  }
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
  WatchedSession clocked;
  auto& session = clocked.session;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.feed(R"({"id":null,"result":true,"error":null})"));
  }
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(session.feed(difficulty_line(i)));
  const std::string results =
      "Result responses with no ID for worker rig1: 2 more in the last 30s; the last: "
      "result=Plain(Some(true))";
  const std::string diffs = "New diffs by pool: 2 more in the last 30s; the last: 12";
  ASSERT_TRUE(clocked.checked_at(29s));
  EXPECT_TRUE(lines_of(logger, Level::Warn, "Result responses with no ID").empty());
  EXPECT_TRUE(lines_of(logger, Level::Info, "New diffs").empty());
  clocked.at(30s);
  EXPECT_TRUE(drovik::testing::eventually([&] {
    return logger.contains(Level::Warn, results) && logger.contains(Level::Info, diffs);
  }));
  ASSERT_TRUE(clocked.checked_at(90s));
  session.client.reset();
  EXPECT_EQ(std::vector<std::string>{results},
            lines_of(logger, Level::Warn, "Result responses with no ID for worker"));
  EXPECT_EQ(std::vector<std::string>{diffs}, lines_of(logger, Level::Info, "New diffs"));
}

// A pool answering every share with one verdict: the first few of a period
// in full, the rest counted in one line once due (by the watcher, with no
// later answer), and the rest at the session's end. An answer for no pending
// share keeps its own warning.
TEST(StratumShareAnswers, APoolAnsweringEveryShareSoIsAFewLinesAndACountWhenDue) {
  struct Case {
    const char* name;
    int code;
    const char* message;
    Level level;
    std::vector<std::string> full;  // of each answer; "{}" is its number
    std::string counted;            // the count line's start, before ": N more ..."
    std::string last;               // its "; the last: ..." detail; "{}" the last's number
  };
  const Case cases[] = {
      {"error code 20",
       20,
       "refused",
       Level::Warn,
       {"Got error code Unknown: refused for worker rig1",
        "Failed share (Job id: j1) for worker rig1: refused"},
       "Failed shares for worker rig1",
       "job_id=j1, code=Unknown, message=refused"},
      {"stale",
       21,
       "gone",
       Level::Info,
       {"Stale share detected (Job id: j1) for worker rig1"},
       "Stale shares for worker rig1",
       "job_id=j1"},
      {"duplicate",
       22,
       "dup",
       Level::Info,
       {"Duplicate share detected (Job id: j1) for worker rig1, count={}"},
       "Duplicate shares for worker rig1",
       "job_id=j1, count={}"},
      {"low difficulty",
       23,
       "low",
       Level::Info,
       {"Low difficulty share detected (Job id: j1) for worker rig1"},
       "Low difficulty shares for worker rig1",
       "job_id=j1"},
  };
  // Fewer than the duplicates that end a session.
  constexpr int kBurst = 40;
  constexpr int kLater = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    WatchedSession clocked;
    auto& session = clocked.session;
    SeenShares seen;
    std::uint64_t nonce = 0;
    const auto answer = [&] {
      pow::PoolJob share;
      share.job_id = "j1";
      share.worker_label = "w0";
      share.nonce = ++nonce;
      auto line = prepare_submit(*session.client->core(), seen, pow::MiningBlock{share});
      ASSERT_TRUE(line && line->id);
      ASSERT_TRUE(session.feed(fmt::format(R"({{"id":{},"result":null,"error":[{},"{}",null]}})",
                                           *line->id, c.code, c.message)));
    };
    const auto lines = [&] {
      std::vector<std::string> texts;
      for (const auto& line : logger.lines()) {
        if (line.level == c.level && line.target == kLogTarget) texts.push_back(line.message);
      }
      return texts;
    };
    const auto count_line = [&](int count, int span, int number) {
      return fmt::format("{}: {} more in the last {}s; the last: {}", c.counted, count, span,
                         fmt::format(fmt::runtime(c.last), number));
    };
    for (int i = 0; i < kBurst; ++i) answer();
    std::vector<std::string> expected;
    for (std::uint32_t i = 1; i <= kShareAnswerLinesPerPeriod; ++i) {
      for (const auto& line : c.full) expected.push_back(fmt::format(fmt::runtime(line), i));
    }
    EXPECT_EQ(expected, lines());
    ASSERT_TRUE(clocked.checked_at(29s));
    EXPECT_EQ(expected, lines());
    clocked.at(30s);
    expected.push_back(count_line(kBurst - kShareAnswerLinesPerPeriod, 30, kBurst));
    EXPECT_TRUE(drovik::testing::eventually([&] { return lines() == expected; }))
        << fmt::format("{}", fmt::join(lines(), "\n"));
    clocked.at(40s);
    for (int i = 0; i < kLater; ++i) answer();
    EXPECT_EQ(expected, lines());
    session.client.reset();
    expected.push_back(count_line(kLater, 10, kBurst + kLater));
    EXPECT_EQ(expected, lines());
  }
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
