#include "client/pending_blocks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pow/found_block.h"
#include "support/capture_logger.h"
#include "support/run_task.h"

namespace drovik::client {
namespace {

using namespace std::chrono_literals;
using Instant = LoopClock::Instant;

constexpr PendingLines kLines{"test", "Test block candidate"};
const Instant kStart = Instant{} + 1h;
constexpr std::string_view kReset = "reset";

PendingBlock pending(std::string hash, std::string parent, bool devfee = false) {
  pow::PoolJob job;
  job.job_id = hash;
  job.devfee = devfee;
  // Its own hash as a template would name it: "id-" and its name.
  std::string id = "id-" + hash;
  return {pow::MiningBlock{std::move(job)}, std::move(parent), std::move(hash), std::move(id)};
}

std::string job_id(const pow::MiningBlock& block) {
  return std::get<pow::PoolJob>(block).job_id;
}

// Shows the store the node's tip `parent` for a session of `devfee`'s mark;
// the ids of the blocks the node holds already.
std::vector<std::string> saw_tip(PendingBlocks& store, bool devfee, std::string_view parent,
                                 Instant now, std::vector<std::string> builds_on = {}) {
  std::vector<std::string> ids;
  for (auto& block : store.saw_tip(devfee, NodeTip{parent, builds_on}, now))
    ids.push_back(block.id);
  return ids;
}

// The job ids of the blocks of `devfee`'s mark due to go again, as a submit
// task takes them.
std::vector<std::string> taken(PendingBlocks& store, bool devfee = false) {
  std::vector<std::string> ids;
  while (auto block = store.take_due(devfee)) ids.push_back(job_id(*block));
  return ids;
}

std::vector<std::string> warnings(const testing::CaptureLogger& logger) {
  std::vector<std::string> lines;
  for (const auto& line : logger.lines()) {
    if (line.level == log::Level::Warn) lines.push_back(line.message);
  }
  return lines;
}

// A session gets back only the blocks of its own mark built on the tip it
// sees, oldest first, and a block sent before whose tip the node has left
// once more (it may lie beneath the new tip); one never sent whose tip the
// node left is given up; the other session's blocks wait for that session.
TEST(PendingBlocks, ASessionTakesItsOwnBlocksOnItsTipAndGivesUpTheRest) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep_unsent(pending("b", "Q"), kStart, kLines);
  store.keep(pending("c", "P", true), kStart, kLines, kReset);
  store.keep(pending("d", "P"), kStart + 1s, kLines, kReset);
  store.keep(pending("e", "Q"), kStart + 1s, kLines, kReset);
  EXPECT_TRUE(warnings(logger).empty());
  EXPECT_TRUE(taken(store).empty());  // due only once a tip shows it

  EXPECT_TRUE(saw_tip(store, false, "P", kStart + 2s).empty());
  EXPECT_EQ((std::vector<std::string>{"a", "d", "e"}), taken(store));
  EXPECT_EQ(
      std::vector<std::string>{
          "Test block candidate b given up: the node now builds on another block"},
      warnings(logger));
  EXPECT_EQ(1u, store.size());

  saw_tip(store, true, "P", kStart + 3s);
  EXPECT_TRUE(taken(store).empty());
  EXPECT_EQ(std::vector<std::string>{"c"}, taken(store, true));
  EXPECT_EQ(0u, store.size());
}

// A block sent again after the node's tip left it goes once more: the
// store tells the submit task so with its answer, and one that gets no
// answer again is given up, its reason in the line; a tip that comes back
// makes it an ordinary block again.
TEST(PendingBlocks, ABlockWhoseTipTheNodeLeftGoesOnceMore) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep(pending("b", "P"), kStart, kLines, kReset);
  store.keep(pending("c", "P"), kStart, kLines, kReset);
  saw_tip(store, false, "X", kStart + 1s);
  auto first = store.take_due(false);
  auto second = store.take_due(false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ("a", job_id(*first));
  EXPECT_EQ("b", job_id(*second));
  const auto answered = store.answered("a");
  EXPECT_TRUE(answered.sent_before);
  EXPECT_TRUE(answered.tip_left);
  store.keep(pending("b", "P"), kStart + 2s, kLines, "Operation timed out");
  EXPECT_EQ((std::vector<std::string>{
                "Test block candidate b given up: the node now builds on another block; sent "
                "once more, it got no answer: Operation timed out"}),
            warnings(logger));
  EXPECT_EQ(1u, store.size());

  // The node went back to P before c went.
  saw_tip(store, false, "P", kStart + 3s);
  EXPECT_EQ(std::vector<std::string>{"c"}, taken(store));
  const auto back = store.answered("c");
  EXPECT_TRUE(back.sent_before);
  EXPECT_FALSE(back.tip_left);
  EXPECT_EQ("the node now builds on another block; sent once more, the node answered: high-hash",
            tip_left_reason("high-hash"));
}

// Every bound gives the block up with a line that names it: its age counted
// from its first submission without an answer, its submissions in all, the
// blocks waiting.
TEST(PendingBlocks, EveryLimitGivesABlockUpWithItsReason) {
  using Steps = std::function<void(PendingBlocks&)>;
  const struct {
    const char* name;
    Steps steps;
    std::string line;
  } cases[] = {
      {"too old",
       [](PendingBlocks& store) {
         store.keep(pending("a", "P"), kStart, kLines, kReset);
         saw_tip(store, false, "P", kStart + 300s);
       },
       "Test block candidate a given up: not delivered within 300 s"},
      {"old since its first failure",
       [](PendingBlocks& store) {
         store.keep(pending("a", "P"), kStart, kLines, kReset);
         saw_tip(store, false, "P", kStart + 200s);
         ASSERT_EQ(std::vector<std::string>{"a"}, taken(store));
         store.keep(pending("a", "P"), kStart + 250s, kLines, kReset);
         saw_tip(store, false, "P", kStart + 300s);
       },
       "Test block candidate a given up: not delivered within 300 s"},
      {"too often",
       [](PendingBlocks& store) {
         store.keep(pending("a", "P"), kStart, kLines, kReset);
         saw_tip(store, false, "P", kStart + 1s);
         ASSERT_EQ(std::vector<std::string>{"a"}, taken(store));
         store.keep(pending("a", "P"), kStart + 2s, kLines, kReset);
         saw_tip(store, false, "P", kStart + 3s);
         ASSERT_EQ(std::vector<std::string>{"a"}, taken(store));
         store.keep(pending("a", "P"), kStart + 4s, kLines, kReset);
       },
       "Test block candidate a given up: 3 submissions got no answer"},
      {"too many",
       [](PendingBlocks& store) {
         for (const char* hash : {"a", "b", "c", "d", "e"})
           store.keep(pending(hash, "P"), kStart, kLines, kReset);
       },
       "Test block candidate a given up: more than 4 block candidates wait for the node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    PendingBlocks store;
    c.steps(store);
    EXPECT_TRUE(taken(store).empty());
    EXPECT_EQ(std::vector<std::string>{c.line}, warnings(logger));
  }
}

// Due blocks go ahead of new finds: a submit task takes them before the
// channel's next find, also one that comes as the task waits just when a
// block becomes due, and one waiting for a find wakes when a block becomes
// due. Once every sender is gone, the due blocks still go, then the task
// ends. It counts as busy from the block it takes up until it waits with
// nothing to send.
TEST(PendingBlocks, DueBlocksGoAheadOfNewFinds) {
  boost::asio::io_context io;
  auto [submit, found] = make_channel<pow::MiningBlock>(1);
  PendingBlocks store;
  SubmitQueue queue(found, &store, false);
  bool closed = false;
  const auto next = [&]() -> std::optional<std::string> {
    auto taking = queue.next(nullptr, closed);
    auto block = testing::run_task(io, std::move(taking));
    if (!block || !*block) return std::nullopt;
    return job_id(**block);
  };
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep(pending("d", "P", true), kStart, kLines, kReset);
  saw_tip(store, false, "P", kStart);
  saw_tip(store, true, "P", kStart);
  ASSERT_EQ(TrySendStatus::Sent, submit.try_send(pending("new", "P").block).status);
  EXPECT_EQ("a", next());
  EXPECT_TRUE(store.awaiting_answers());
  EXPECT_EQ("new", next());

  // Nothing to send: the task waits, busy no longer, until a block is due;
  // a find that comes at that moment goes after it.
  for (const bool with_find : {false, true}) {
    SCOPED_TRACE(with_find ? "a find comes too" : "a block becomes due");
    std::optional<std::optional<pow::MiningBlock>> woken;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto taking = queue.next(nullptr, closed);
          woken.emplace(co_await std::move(taking));
        },
        boost::asio::detached);
    ASSERT_TRUE(testing::run_io_until(io, [&] { return !store.awaiting_answers(); }));
    store.keep(pending("b", "P"), kStart, kLines, kReset);
    saw_tip(store, false, "P", kStart);
    if (with_find) {
      ASSERT_EQ(TrySendStatus::Sent, submit.try_send(pending("found", "P").block).status);
    }
    ASSERT_TRUE(testing::run_io_until(io, [&] { return woken.has_value(); }));
    ASSERT_TRUE(*woken);
    EXPECT_EQ("b", job_id(**woken));
    if (with_find) {
      EXPECT_EQ("found", next());
    }
  }

  store.keep(pending("c", "P"), kStart, kLines, kReset);
  saw_tip(store, false, "P", kStart);
  ASSERT_EQ(TrySendStatus::Sent, submit.try_send(pending("last", "P").block).status);
  submit.close();
  EXPECT_EQ("c", next());
  EXPECT_EQ("last", next());
  EXPECT_EQ(std::nullopt, next());
  EXPECT_FALSE(store.awaiting_answers());
  EXPECT_FALSE(closed);
  EXPECT_EQ(std::vector<std::string>{"d"}, taken(store, true));  // the other mark's
}

// A flood of found blocks while the node is away gives up the first few in
// full and counts the rest in one line; the blocks still waiting when the
// store goes are given up too.
TEST(PendingBlocks, GivenUpLinesAreCountedPastTheFirstFew) {
  testing::CaptureLogger logger;
  {
    PendingBlocks store;
    for (int i = 0; i < 14; ++i)
      store.keep(pending(std::to_string(i), "P"), kStart, kLines, kReset);
    EXPECT_EQ(pow::kFoundLinesPerPeriod, warnings(logger).size());
  }
  const auto lines = warnings(logger);
  ASSERT_EQ(pow::kFoundLinesPerPeriod + 1, lines.size());
  EXPECT_EQ("Test block candidate 0 given up: more than 4 block candidates wait for the node",
            lines[0]);
  EXPECT_EQ(
      "Test block candidates given up: 9 more in the last 0s; the last: 13: the run ended "
      "before the node answered",
      lines.back());
}

// A template built on a kept block shows that the node took it, its answer
// lost: the block comes back to be counted as found, whatever its mark, and
// is neither sent again nor given up; the rest go on as before.
TEST(PendingBlocks, BlocksTheTipBuildsOnAreFound) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep(pending("b", "P", true), kStart, kLines, kReset);
  store.keep(pending("c", "P"), kStart, kLines, kReset);
  store.keep_unsent(pending("d", "Q"), kStart, kLines);
  // The node's next template builds on a and b (a DAG names several).
  EXPECT_EQ((std::vector<std::string>{"id-a", "id-b"}),
            saw_tip(store, false, "id-a", kStart + 1s, {"id-a", "id-b"}));
  EXPECT_EQ(std::vector<std::string>{"c"}, taken(store));
  EXPECT_TRUE(store.answered("c").tip_left);
  EXPECT_EQ((std::vector<std::string>{
                "Test block candidate d given up: the node now builds on another block"}),
            warnings(logger));
  EXPECT_EQ(0u, store.size());
}

// Only a block handed out again after a submission without an answer may
// have reached the node before: an answer to it says so once; a first
// submission, a block never sent before and one answered already do not.
TEST(PendingBlocks, AnAnswerToABlockSentAgainTellsItWasSentBefore) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  EXPECT_FALSE(store.answered("a").sent_before);  // its first submission
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep_unsent(pending("u", "P"), kStart, kLines);
  saw_tip(store, false, "P", kStart + 1s);
  EXPECT_EQ((std::vector<std::string>{"a", "u"}), taken(store));
  EXPECT_TRUE(store.answered("a").sent_before);
  EXPECT_FALSE(store.answered("a").sent_before);
  EXPECT_FALSE(store.answered("u").sent_before);
  EXPECT_TRUE(warnings(logger).empty());
}

// A block never sent has every submission ahead of it.
TEST(PendingBlocks, AnUnsentBlockGetsItsThreeSubmissions) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep_unsent(pending("a", "P"), kStart, kLines);
  for (int i = 1; i <= 3; ++i) {
    saw_tip(store, false, "P", kStart + i * 1s);
    ASSERT_EQ(std::vector<std::string>{"a"}, taken(store)) << i;
    store.keep(pending("a", "P"), kStart + i * 1s, kLines, kReset);
  }
  EXPECT_EQ(
      std::vector<std::string>{"Test block candidate a given up: 3 submissions got no answer"},
      warnings(logger));
}

// The entry limit holds for each session mark: a flood of dev fee blocks
// gives up the oldest dev fee block, never a user's.
TEST(PendingBlocks, TheEntryLimitHoldsForEachSessionMark) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  for (const char* hash : {"u1", "u2", "u3", "u4"})
    store.keep(pending(hash, "P"), kStart, kLines, kReset);
  for (const char* hash : {"d1", "d2", "d3", "d4", "d5"})
    store.keep(pending(hash, "P", true), kStart, kLines, kReset);
  EXPECT_EQ(std::vector<std::string>{"Test block candidate d1 given up: more than 4 block "
                                     "candidates wait for the node"},
            warnings(logger));
  EXPECT_EQ(8u, store.size());
}

// A block whose answer was lost may be in the node's chain, and sent again
// it is found: blocks never sent make way for it first, then one whose tip
// the node left, which goes only once more.
TEST(PendingBlocks, BlocksNeverSentMakeWayFirst) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep(pending("t", "Q"), kStart, kLines, kReset);
  store.keep_unsent(pending("n1", "P"), kStart, kLines);
  store.keep(pending("a1", "P"), kStart, kLines, kReset);
  store.keep(pending("a2", "P"), kStart, kLines, kReset);
  saw_tip(store, false, "P", kStart + 1s);  // t's tip is left
  store.keep_unsent(pending("n2", "P"), kStart + 1s, kLines);
  for (const char* hash : {"a3", "a4", "a5"})
    store.keep(pending(hash, "P"), kStart + 2s, kLines, kReset);
  EXPECT_EQ(
      (std::vector<std::string>{
          "Test block candidate n1 given up: more than 4 block candidates wait for the node",
          "Test block candidate n2 given up: more than 4 block candidates wait for the node",
          "Test block candidate t given up: more than 4 block candidates wait for the node",
          "Test block candidate a1 given up: more than 4 block candidates wait for the node"}),
      warnings(logger));
}

// A submit task that gets no answer keeps the block as soon as it took it
// up: the store must have recorded the hand-out by then, or the block starts
// its count again and goes out more often than the limit.
TEST(PendingBlocks, AHandOutIsRecordedBeforeTheBlockGoes) {
  testing::CaptureLogger logger;
  for (int round = 0; round < 500; ++round) {
    PendingBlocks store;
    store.keep(pending("a", "P"), kStart, kLines, kReset);
    std::atomic<int> handed_out = 0;
    std::atomic<bool> done = false;
    std::thread task([&] {
      // Each block taken gets no answer at once.
      while (!done) {
        if (store.take_due(false)) {
          ++handed_out;
          store.keep(pending("a", "P"), kStart, kLines, kReset);
        }
        std::this_thread::yield();
      }
    });
    // The session looks at the tip until the store has nothing left.
    while ((store.size() != 0 || handed_out < 2) && handed_out < 5) {
      saw_tip(store, false, "P", kStart);
      std::this_thread::yield();
    }
    done = true;
    task.join();
    ASSERT_EQ(2, handed_out.load()) << "round " << round;
  }
}

// A stop names the submissions under way and waits for their answers; the
// close gives up every block still waiting and every submission still under
// way, each with its line, and every block kept after it at once, naming
// none twice.
TEST(PendingBlocks, TheCloseGivesUpWhatIsWaitingOrUnderWay) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines, kReset);
  store.keep_unsent(pending("n", "Q"), kStart, kLines);
  auto first = store.submitting("b", kLines);
  std::optional<PendingBlocks::Submission> second = store.submitting("c", kLines);
  EXPECT_EQ((std::vector<std::string>{"Test block candidate b", "Test block candidate c"}),
            store.under_way());
  auto answers = store.begin_answers_wait();
  second.reset();
  EXPECT_FALSE(answers.notified());
  {
    // A submit task between two submissions holds the wait.
    auto busy = store.busy();
    { auto ended = std::move(first); }
    EXPECT_FALSE(answers.notified());
    EXPECT_TRUE(store.awaiting_answers());
  }
  EXPECT_TRUE(answers.notified());
  EXPECT_FALSE(store.awaiting_answers());
  EXPECT_TRUE(store.under_way().empty());
  saw_tip(store, false, "P", kStart);
  EXPECT_EQ(std::vector<std::string>{"Test block candidate a"}, store.under_way());  // due

  auto d = store.submitting("d", kLines);
  auto closing = store.begin_close_wait();
  EXPECT_FALSE(store.closed());
  store.close(kStart + 1s);
  EXPECT_TRUE(closing.notified());
  EXPECT_TRUE(store.closed());
  EXPECT_EQ(0u, store.size());
  store.keep(pending("d", "P"), kStart + 2s, kLines, kReset);  // named by the close already
  store.keep_unsent(pending("e", "P"), kStart + 2s, kLines);
  store.keep(pending("f", "P"), kStart + 2s, kLines, kReset);
  EXPECT_EQ((std::vector<std::string>{
                "Test block candidate n given up: the node now builds on another block",
                "Test block candidate a given up: the run ended before the node answered",
                "Test block candidate d given up: the run ended before the node answered",
                "Test block candidate e given up: the run ended before the node took it",
                "Test block candidate f given up: the run ended before the node answered"}),
            warnings(logger));
}

}  // namespace
}  // namespace drovik::client
