/*
 * Turns a client's pool job or node template into a WorkState and hands it to the workers through
 * the miner's command cell. A null block stands for a node out of sync and publishes Pause
 * instead. The first real block also starts the watchdog, and a real block takes a job number
 * before its contents are checked, so a refused one leaves a gap in the numbers.
 */
#include "miner/intake.h"

#include <fmt/format.h>

#include "log/log.h"
#include "log/repeated_line.h"
#include "miner/log_target.h"
#include "pow/header_hash.h"

namespace drovik::miner {
namespace {

// A pool job brings its values ready made and they are copied as they stand. A template has them
// worked out from its header: the pre-pow hash for this algorithm, and the target unpacked from
// the compact bits.
Expected<JobValues> job_values(const pow::MiningBlock& block, Algorithm algorithm) {
  JobValues values;
  if (const auto* job = std::get_if<pow::PoolJob>(&block)) {
    values.pre_pow_hash = job->pre_pow_hash;
    values.timestamp = job->timestamp;
    values.target = job->target;
    values.nonce_mask = job->nonce_mask;
    values.nonce_fixed = job->nonce_fixed;
    return values;
  }
  const auto& node_block = *std::get<pow::Template>(block).block;
  if (!node_block.has_header()) return Error{"Header is missing"};
  const auto& header = node_block.header();
  auto hash = pow::pre_pow_hash(header, algorithm);
  if (!hash) return std::move(hash).error();
  values.pre_pow_hash = *hash;
  values.timestamp = static_cast<std::uint64_t>(header.timestamp());
  values.target = pow::compact_bits_to_target(header.bits());
  if (values.target == U256{}) {
    // No hash meets target 0: the job would be hashed for ever without a word.
    return make_error("Template bits {:#010x} give target 0, which no hash can meet",
                      header.bits());
  }
  // All 64 mask bits set and nothing fixed: a template leaves the whole nonce to the workers.
  values.nonce_mask = ~0ULL;
  values.nonce_fixed = 0;
  return values;
}

Status publish_block_command(Miner& miner, WorkerCommand command, bool is_block) {
  log::debug(kLogTarget, "Sending block command to workers: {}", is_block);
  if (auto sent = miner.command_cell.publish(std::move(command)); !sent) {
    log::error(kLogTarget, "Failed sending block to threads: {}", sent.error().message);
    return Error{"Failed sending block to threads"};
  }
  return {};
}

}  // namespace

Status process_block(Miner& miner, std::optional<pow::MiningBlock> block) {
  // An empty optional becomes a null pointer, which the other overload reads as not synced.
  return process_block(
      miner, block ? std::make_shared<const pow::MiningBlock>(std::move(*block)) : nullptr);
}

Status process_block(Miner& miner, std::shared_ptr<const pow::MiningBlock> block) {
  if (!block) {
    // The flag lets just the first null after a block publish Pause. Block, null, null, block
    // gives NewWork, Pause, nothing, NewWork.
    if (!miner.node_synced) {
      log::debug(kLogTarget, "Node not synced, skipping block processing");
      return {};
    }
    miner.node_synced = false;
    // A node can flip with every template it sends.
    log::write_repeated(miner.lines->not_synced, miner.lines->clock->now(), log::Level::Warn,
                        kLogTarget, kNotSynced, "", [] {
                          log::warn(kLogTarget, "Node is not synced, skipping current template");
                        });
    return publish_block_command(miner, Pause{}, false);
  }

  if (!miner.watchdog_handle) {
    log::info(kLogTarget, "Starting watchdog");
    WatchdogHandle handle;
    if (miner.start_watchdog) {
      handle = miner.start_watchdog({miner.hash_counter, miner.worker_registry, miner.api_state,
                                     miner.found_share_sender, miner.lines});
    }
    // Stored even when there is no starter and the handle is empty, so this branch runs once per
    // miner.
    miner.watchdog_handle = std::move(handle);
  }
  // Set before the checks below, so a refused block still counts as synced and the next null
  // publishes Pause.
  miner.node_synced = true;
  const std::uint64_t state_id = miner.job_counter->fetch_add(1);
  const Algorithm algorithm = miner.algorithm;

  auto values = job_values(*block, algorithm);
  if (!values) return std::move(values).error();
  // `block` is moved away here, so job_values has to read it first.
  auto state = build_work_state(*values, state_id, algorithm, std::move(block));
  if (!state) return std::move(state).error();
  return publish_block_command(miner, NewWork{std::make_unique<WorkState>(std::move(*state))},
                               true);
}

Status send_target_update(Miner& miner, const U256& target) {
  if (auto sent = miner.command_cell.publish(Target{target}); !sent) {
    log::error(kLogTarget, "Failed sending target update to threads: {}", sent.error().message);
    return Error{"Failed sending target update to threads"};
  }
  return {};
}

}  // namespace drovik::miner
