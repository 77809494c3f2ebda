// Handing a found share to the connection's client.
//
// The workers of a miner share one found-share sender behind a mutex; the
// mutex is held only to copy the sender, and the possibly long blocking send
// (a full channel) runs outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "common/channel.h"
#include "common/loop_clock.h"
#include "log/repeated_line.h"
#include "pow/algorithm.h"
#include "pow/found_block.h"
#include "pow/mining_block.h"

namespace drovik::miner {

struct FoundShareSender {
  explicit FoundShareSender(Sender<pow::MiningBlock> s) : sender(std::move(s)) {}
  std::mutex mutex;
  Sender<pow::MiningBlock> sender;
  // Requested when the miner closes: a send waiting for room gives up, so the
  // worker gets to see Close.
  std::stop_source closing;
  // Finds dropped because the miner closes: against an easy target, each
  // worker finds thousands between the close and its seeing Close.
  std::atomic<std::uint64_t> dropped_at_close{0};
  // Takes a found node block that the close left unsent instead of dropping
  // it (set before the workers start; empty: none is taken).
  std::function<void(pow::MiningBlock)> undelivered;
  // Finds dropped on a closed channel, which the hash rate would repeat.
  log::RepeatedLine channel_closed{log::kRepeatPeriod};
  // Node blocks found: against an easy target they come at the hash rate.
  log::RepeatedLine found_blocks{log::kRepeatPeriod, pow::kFoundLinesPerPeriod};
  // What those two lines are timed on; set before the workers start.
  std::shared_ptr<LoopClock> clock = steady_loop_clock();
};

// Both kinds of block get `finder_label` as their worker label: the client
// counts a node block under it once the node has accepted it. A node template
// (answer true: the job is solved) is logged unless it is a dev-fee block,
// the first few of a period in full and the rest counted; a flat job answers
// false. Then the block is sent with a blocking send. A send
// still waiting for room when the miner closes, or tried after it, hands the
// block to `undelivered` when set (node clients set it: each of their finds
// is a block); without it the block is dropped and only counted
// (`dropped_at_close`): a close is no error. A closed
// channel drops the block too; the first logs ERROR "{prefix} {log_label}:
// Failed submitting block: channel closed", later ones one ERROR per period
// with their count. The answer never depends on the send.
bool report_found_block(std::string_view prefix, std::string_view log_label,
                        std::string_view finder_label, FoundShareSender& sender,
                        pow::MiningBlock block, pow::Algorithm algorithm);

// While the workers mine (the watchdog's every tick): the counts of node
// blocks found and of finds dropped on a closed channel that are due, so
// that a burst that stopped is told of without another find.
void report_due_finds(FoundShareSender& sender);

// Once the workers have stopped: one DEBUG line counting the finds dropped at
// the close, the node blocks found not yet told, and an ERROR line counting
// those on a closed channel not yet told.
void report_dropped_finds(FoundShareSender& sender);

}  // namespace drovik::miner
