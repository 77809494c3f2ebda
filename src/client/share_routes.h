// Where a dev fee client's found blocks go: the user session's found-share
// channel and, while there is one, the dev fee session's. Shared between a
// client and its forwarding task; the lock is held only to copy or replace a
// sender, never across a wait.
#pragma once

#include <mutex>
#include <optional>

#include "common/channel.h"
#include "pow/mining_block.h"

namespace drovik::client {

class ShareRoutes {
 public:
  explicit ShareRoutes(Sender<pow::MiningBlock> user,
                       std::optional<Sender<pow::MiningBlock>> devfee = std::nullopt);

  // A copy of the sender for blocks with this dev fee mark; none when that
  // slot is empty.
  std::optional<Sender<pow::MiningBlock>> route(bool devfee) const;
  // Replaces the dev fee session's sender; none empties the slot.
  void set_devfee(std::optional<Sender<pow::MiningBlock>> sender);

 private:
  mutable std::mutex mutex_;
  Sender<pow::MiningBlock> user_;
  std::optional<Sender<pow::MiningBlock>> devfee_;
};

}  // namespace drovik::client
