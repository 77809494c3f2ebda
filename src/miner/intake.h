// Job intake: the one door through which clients hand work to a miner.
//
// `process_block` turns a job into a WorkState and publishes NewWork (or Pause
// when the node is not synced); `send_target_update` publishes a new share
// target. Both return at once; errors never reach the workers, which keep
// their command. Called from the client's task, which owns the Miner.
#pragma once

#include <memory>
#include <optional>

#include "common/status.h"
#include "miner/miner.h"

namespace drovik::miner {

// Errors: "Header is missing", the header hash's field errors, the
// per-algorithm missing-data texts, "Failed sending block to threads".
Status process_block(Miner& miner, std::optional<pow::MiningBlock> block);
// The same for a record the client keeps too (null: not synced): the workers
// share it, no copy is made.
Status process_block(Miner& miner, std::shared_ptr<const pow::MiningBlock> block);

// Error: "Failed sending target update to threads".
Status send_target_update(Miner& miner, const U256& target);

}  // namespace drovik::miner
