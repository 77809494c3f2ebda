/*
 * Credits a found block to its worker's label unless the job is a dev fee one, and fills in a
 * missing block hash before the block is logged.
 */
#include "client/node_stats.h"

#include "pow/found_block.h"

namespace drovik::client {

void count_found_block(pow::MiningBlock& block, const std::string& block_hash,
                       pow::Algorithm algorithm, const NodeStatsHooks& stats,
                       log::RepeatedLine& line, log::RepeatedLine::Clock::time_point now) {
  auto& job = std::get<pow::PoolJob>(block);
  if (!job.devfee) stats.found_share(job.worker_label);
  if (!job.block_hash) job.block_hash = block_hash;
  pow::log_found_block(block, algorithm, line, now);
}

}  // namespace drovik::client
