#include "client/pending_blocks.h"

#include <gtest/gtest.h>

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

namespace drovik::client {
namespace {

using namespace std::chrono_literals;
using Instant = LoopClock::Instant;

constexpr PendingLines kLines{"test", "Test block candidate"};
const Instant kStart = Instant{} + 1h;

PendingBlock pending(std::string hash, std::string parent, bool devfee = false) {
  pow::PoolJob job;
  job.job_id = hash;
  job.devfee = devfee;
  // Its own hash as a template would name it: "id-" and its name.
  std::string id = "id-" + hash;
  return {pow::MiningBlock{std::move(job)}, std::move(parent), std::move(hash), std::move(id)};
}

// Hands back the blocks built on `parent` to `submit`; the ids of the blocks
// the node holds already.
std::vector<std::string> resend(PendingBlocks& store, bool devfee, std::string_view parent,
                                Instant now, Sender<pow::MiningBlock>& submit,
                                std::vector<std::string> builds_on = {}) {
  std::vector<std::string> ids;
  for (auto& block : store.resend(devfee, NodeTip{parent, builds_on}, now, submit))
    ids.push_back(block.id);
  return ids;
}

// The job ids of the blocks waiting in `found`.
std::vector<std::string> taken(Receiver<pow::MiningBlock>& found) {
  std::vector<std::string> ids;
  while (auto block = found.try_receive()) ids.push_back(std::get<pow::PoolJob>(*block).job_id);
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
// sees, oldest first; its blocks built on another tip are given up, each with
// its line; the other session's blocks wait for that session.
TEST(PendingBlocks, ASessionTakesItsOwnBlocksOnItsTipAndGivesUpTheRest) {
  testing::CaptureLogger logger;
  auto [submit, found] = make_channel<pow::MiningBlock>(0);
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines);
  store.keep(pending("b", "Q"), kStart, kLines);
  store.keep(pending("c", "P", true), kStart, kLines);
  store.keep(pending("d", "P"), kStart + 1s, kLines);
  EXPECT_TRUE(warnings(logger).empty());

  resend(store, false, "P", kStart + 2s, submit);
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), taken(found));
  EXPECT_EQ(
      std::vector<std::string>{
          "Test block candidate b given up: the node now builds on another block"},
      warnings(logger));
  EXPECT_EQ(1u, store.size());

  resend(store, true, "P", kStart + 3s, submit);
  EXPECT_EQ(std::vector<std::string>{"c"}, taken(found));
  EXPECT_EQ(0u, store.size());
}

// Every bound gives the block up with a line that names it: its age counted
// from its first submission without an answer, its submissions in all, the
// blocks waiting.
TEST(PendingBlocks, EveryLimitGivesABlockUpWithItsReason) {
  using Steps = std::function<void(PendingBlocks&, Sender<pow::MiningBlock>&)>;
  const struct {
    const char* name;
    Steps steps;
    std::vector<std::string> sent;
    std::string line;
  } cases[] = {
      {"too old",
       [](PendingBlocks& store, Sender<pow::MiningBlock>& submit) {
         store.keep(pending("a", "P"), kStart, kLines);
         resend(store, false, "P", kStart + 300s, submit);
       },
       {},
       "Test block candidate a given up: not delivered within 300 s"},
      {"old since its first failure",
       [](PendingBlocks& store, Sender<pow::MiningBlock>& submit) {
         store.keep(pending("a", "P"), kStart, kLines);
         resend(store, false, "P", kStart + 200s, submit);
         store.keep(pending("a", "P"), kStart + 250s, kLines);
         resend(store, false, "P", kStart + 300s, submit);
       },
       {"a"},
       "Test block candidate a given up: not delivered within 300 s"},
      {"too often",
       [](PendingBlocks& store, Sender<pow::MiningBlock>& submit) {
         store.keep(pending("a", "P"), kStart, kLines);
         resend(store, false, "P", kStart + 1s, submit);
         store.keep(pending("a", "P"), kStart + 2s, kLines);
         resend(store, false, "P", kStart + 3s, submit);
         store.keep(pending("a", "P"), kStart + 4s, kLines);
       },
       {"a", "a"},
       "Test block candidate a given up: 3 submissions got no answer"},
      {"too many",
       [](PendingBlocks& store, Sender<pow::MiningBlock>&) {
         for (const char* hash : {"a", "b", "c", "d", "e"})
           store.keep(pending(hash, "P"), kStart, kLines);
       },
       {},
       "Test block candidate a given up: more than 4 block candidates wait for the node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CaptureLogger logger;
    auto [submit, found] = make_channel<pow::MiningBlock>(0);
    PendingBlocks store;
    c.steps(store, submit);
    EXPECT_EQ(c.sent, taken(found));
    EXPECT_EQ(std::vector<std::string>{c.line}, warnings(logger));
  }
}

// A channel without room leaves the blocks waiting, in their order, for the
// session's next look at the tip.
TEST(PendingBlocks, BlocksWithoutRoomWaitForTheNextCall) {
  testing::CaptureLogger logger;
  auto [submit, found] = make_channel<pow::MiningBlock>(1);
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines);
  store.keep(pending("b", "P"), kStart, kLines);
  ASSERT_EQ(TrySendStatus::Sent, submit.try_send(pending("x", "P").block).status);
  resend(store, false, "P", kStart, submit);
  EXPECT_EQ(std::vector<std::string>{"x"}, taken(found));
  EXPECT_EQ(2u, store.size());
  resend(store, false, "P", kStart, submit);
  EXPECT_EQ(std::vector<std::string>{"a"}, taken(found));
  resend(store, false, "P", kStart, submit);
  EXPECT_EQ(std::vector<std::string>{"b"}, taken(found));
  EXPECT_EQ(0u, store.size());
  EXPECT_TRUE(warnings(logger).empty());
}

// A flood of found blocks while the node is away gives up the first few in
// full and counts the rest in one line; the blocks still waiting when the
// store goes are given up too.
TEST(PendingBlocks, GivenUpLinesAreCountedPastTheFirstFew) {
  testing::CaptureLogger logger;
  {
    PendingBlocks store;
    for (int i = 0; i < 14; ++i) store.keep(pending(std::to_string(i), "P"), kStart, kLines);
    EXPECT_EQ(pow::kFoundLinesPerPeriod, warnings(logger).size());
  }
  const auto lines = warnings(logger);
  ASSERT_EQ(pow::kFoundLinesPerPeriod + 1, lines.size());
  EXPECT_EQ("Test block candidate 0 given up: more than 4 block candidates wait for the node",
            lines[0]);
  EXPECT_EQ(
      "Test block candidates given up: 9 more in the last 0s; the last: 13: the run ended "
      "before the node took it",
      lines.back());
}

// A template built on a kept block shows that the node took it, its answer
// lost: the block comes back to be counted as found, whatever its mark, and
// is neither sent again nor given up; the rest go on as before.
TEST(PendingBlocks, BlocksTheTipBuildsOnAreFound) {
  testing::CaptureLogger logger;
  auto [submit, found] = make_channel<pow::MiningBlock>(0);
  PendingBlocks store;
  store.keep(pending("a", "P"), kStart, kLines);
  store.keep(pending("b", "P", true), kStart, kLines);
  store.keep(pending("c", "P"), kStart, kLines);
  store.keep(pending("d", "Q"), kStart, kLines);
  // The node's next template builds on a and b (a DAG names several).
  EXPECT_EQ((std::vector<std::string>{"id-a", "id-b"}),
            resend(store, false, "id-a", kStart + 1s, submit, {"id-a", "id-b"}));
  EXPECT_TRUE(taken(found).empty());
  EXPECT_EQ((std::vector<std::string>{
                "Test block candidate c given up: the node now builds on another block",
                "Test block candidate d given up: the node now builds on another block"}),
            warnings(logger));
  EXPECT_EQ(0u, store.size());
}

// Only a block handed out again after a submission without an answer may
// have reached the node before: an answer to it says so once; a first
// submission, a block never sent before and one answered already do not.
TEST(PendingBlocks, AnAnswerToABlockSentAgainTellsItWasSentBefore) {
  testing::CaptureLogger logger;
  auto [submit, found] = make_channel<pow::MiningBlock>(0);
  PendingBlocks store;
  EXPECT_FALSE(store.answered("a"));  // its first submission
  store.keep(pending("a", "P"), kStart, kLines);
  store.keep_unsent(pending("u", "P"), kStart, kLines);
  resend(store, false, "P", kStart + 1s, submit);
  EXPECT_EQ((std::vector<std::string>{"a", "u"}), taken(found));
  EXPECT_TRUE(store.answered("a"));
  EXPECT_FALSE(store.answered("a"));
  EXPECT_FALSE(store.answered("u"));
  EXPECT_TRUE(warnings(logger).empty());
}

// A block never sent has every submission ahead of it.
TEST(PendingBlocks, AnUnsentBlockGetsItsThreeSubmissions) {
  testing::CaptureLogger logger;
  auto [submit, found] = make_channel<pow::MiningBlock>(0);
  PendingBlocks store;
  store.keep_unsent(pending("a", "P"), kStart, kLines);
  for (int i = 1; i <= 3; ++i) {
    resend(store, false, "P", kStart + i * 1s, submit);
    ASSERT_EQ(std::vector<std::string>{"a"}, taken(found)) << i;
    store.keep(pending("a", "P"), kStart + i * 1s, kLines);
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
  for (const char* hash : {"u1", "u2", "u3", "u4"}) store.keep(pending(hash, "P"), kStart, kLines);
  for (const char* hash : {"d1", "d2", "d3", "d4", "d5"})
    store.keep(pending(hash, "P", true), kStart, kLines);
  EXPECT_EQ(std::vector<std::string>{"Test block candidate d1 given up: more than 4 block "
                                     "candidates wait for the node"},
            warnings(logger));
  EXPECT_EQ(8u, store.size());
}

// A block whose answer was lost may be in the node's chain, and sent again
// it is found: blocks never sent make way for it first.
TEST(PendingBlocks, BlocksNeverSentMakeWayFirst) {
  testing::CaptureLogger logger;
  PendingBlocks store;
  store.keep_unsent(pending("n1", "P"), kStart, kLines);
  for (const char* hash : {"a1", "a2", "a3"}) store.keep(pending(hash, "P"), kStart, kLines);
  store.keep_unsent(pending("n2", "P"), kStart + 1s, kLines);
  store.keep(pending("a4", "P"), kStart + 2s, kLines);
  store.keep(pending("a5", "P"), kStart + 3s, kLines);
  EXPECT_EQ(
      (std::vector<std::string>{
          "Test block candidate n1 given up: more than 4 block candidates wait for the node",
          "Test block candidate n2 given up: more than 4 block candidates wait for the node",
          "Test block candidate a1 given up: more than 4 block candidates wait for the node"}),
      warnings(logger));
}

// A submit task that gets no answer keeps the block as soon as it took it
// from the channel: the store must have recorded the hand-out by then, or
// the block starts its count again and goes out more often than the limit.
TEST(PendingBlocks, AHandOutIsRecordedBeforeTheBlockGoes) {
  testing::CaptureLogger logger;
  for (int round = 0; round < 500; ++round) {
    auto [submit, found] = make_channel<pow::MiningBlock>(1);
    PendingBlocks store;
    store.keep(pending("a", "P"), kStart, kLines);
    std::atomic<int> handed_out = 0;
    std::thread task([&, found = std::move(found)]() mutable {
      // Each block taken gets no answer at once.
      while (auto block = found.receive()) {
        ++handed_out;
        store.keep(pending("a", "P"), kStart, kLines);
      }
    });
    // The session looks at the tip until the store has nothing left.
    while (store.size() != 0 || handed_out < 2) {
      resend(store, false, "P", kStart, submit);
      if (handed_out >= 5) break;
      std::this_thread::yield();
    }
    submit.close();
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
  store.keep(pending("a", "P"), kStart, kLines);
  auto first = store.submitting("b", kLines);
  std::optional<PendingBlocks::Submission> second = store.submitting("c", kLines);
  EXPECT_EQ((std::vector<std::string>{"Test block candidate b", "Test block candidate c"}),
            store.under_way());
  auto answers = store.begin_answers_wait();
  second.reset();
  EXPECT_FALSE(answers.notified());
  { auto ended = std::move(first); }
  EXPECT_TRUE(answers.notified());
  EXPECT_TRUE(store.under_way().empty());

  auto d = store.submitting("d", kLines);
  auto closing = store.begin_close_wait();
  EXPECT_FALSE(store.closed());
  store.close(kStart + 1s);
  EXPECT_TRUE(closing.notified());
  EXPECT_TRUE(store.closed());
  EXPECT_EQ(0u, store.size());
  store.keep(pending("d", "P"), kStart + 2s, kLines);  // named by the close already
  store.keep_unsent(pending("e", "P"), kStart + 2s, kLines);
  EXPECT_EQ((std::vector<std::string>{
                "Test block candidate a given up: the run ended before the node took it",
                "Test block candidate d given up: the run ended before the node answered",
                "Test block candidate e given up: the run ended before the node took it"}),
            warnings(logger));
}

}  // namespace
}  // namespace drovik::client
