// Handing a found share to the connection's client.
//
// The workers of a miner share one found-share sender behind a mutex; the
// mutex is held only to copy the sender, and the possibly long blocking send
// (a full channel) runs outside it.
#pragma once

#include <mutex>
#include <stop_token>
#include <string_view>

#include "common/channel.h"
#include "pow/algorithm.h"
#include "pow/mining_block.h"

namespace drovik::miner {

struct FoundShareSender {
  explicit FoundShareSender(Sender<pow::MiningBlock> s) : sender(std::move(s)) {}
  std::mutex mutex;
  Sender<pow::MiningBlock> sender;
  // Requested when the miner closes: a send waiting for room gives up, so the
  // worker gets to see Close.
  std::stop_source closing;
};

// Both kinds of block get `finder_label` as their worker label: the client
// counts a node block under it once the node has accepted it. A node template
// (answer true: the job is solved) is logged unless it is a dev-fee block; a
// flat job answers false. Then the block is sent with
// a blocking send; a closed channel logs ERROR "{prefix} {log_label}: Failed
// submitting block: channel closed" and drops the block, as does a send still
// waiting for room when the miner closes ("...: miner closing"). The answer
// never depends on the send.
bool report_found_block(std::string_view prefix, std::string_view log_label,
                        std::string_view finder_label, FoundShareSender& sender,
                        pow::MiningBlock block, pow::Algorithm algorithm);

}  // namespace drovik::miner
