#include "client/pending_blocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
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
  return {pow::MiningBlock{std::move(job)}, std::move(parent), std::move(hash)};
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

  store.resend(false, "P", kStart + 2s, submit);
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), taken(found));
  EXPECT_EQ(
      std::vector<std::string>{
          "Test block candidate b given up: the node now builds on another block"},
      warnings(logger));
  EXPECT_EQ(1u, store.size());

  store.resend(true, "P", kStart + 3s, submit);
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
         store.resend(false, "P", kStart + 300s, submit);
       },
       {},
       "Test block candidate a given up: not delivered within 300 s"},
      {"old since its first failure",
       [](PendingBlocks& store, Sender<pow::MiningBlock>& submit) {
         store.keep(pending("a", "P"), kStart, kLines);
         store.resend(false, "P", kStart + 200s, submit);
         store.keep(pending("a", "P"), kStart + 250s, kLines);
         store.resend(false, "P", kStart + 300s, submit);
       },
       {"a"},
       "Test block candidate a given up: not delivered within 300 s"},
      {"too often",
       [](PendingBlocks& store, Sender<pow::MiningBlock>& submit) {
         store.keep(pending("a", "P"), kStart, kLines);
         store.resend(false, "P", kStart + 1s, submit);
         store.keep(pending("a", "P"), kStart + 2s, kLines);
         store.resend(false, "P", kStart + 3s, submit);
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
  store.resend(false, "P", kStart, submit);
  EXPECT_EQ(std::vector<std::string>{"x"}, taken(found));
  EXPECT_EQ(2u, store.size());
  store.resend(false, "P", kStart, submit);
  EXPECT_EQ(std::vector<std::string>{"a"}, taken(found));
  store.resend(false, "P", kStart, submit);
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

}  // namespace
}  // namespace drovik::client
