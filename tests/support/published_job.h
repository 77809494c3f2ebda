// What a miner handed its workers, read the way a worker reads it.
#pragma once

#include <optional>
#include <variant>

#include "miner/command_cell.h"

namespace drovik::testing {

// The block of the latest NewWork published since `jobs` last looked, if one came.
template <typename Block>
std::optional<Block> latest_published(miner::WorkerCommandReceiver& jobs) {
  std::optional<Block> latest;
  for (auto got = jobs.check(); got.status == miner::WorkerCommandReceiver::CheckStatus::Command;
       got = jobs.check()) {
    if (auto* work = std::get_if<miner::NewWork>(&*got.command))
      latest = std::get<Block>(*work->state->block);
  }
  return latest;
}

}  // namespace drovik::testing
