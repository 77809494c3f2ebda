// Where a dev fee client's found blocks go: the user session's found-share
// channel and, while there is one, the dev fee session's. Shared between a
// client and its forwarding task; the lock is held only to copy or replace a
// sender, never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "log/repeated_line.h"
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

// The WARN of a forwarding task whose target channel is closed, which the
// hash rate repeats for every block found meanwhile: "{failure}: channel
// closed" the first time, then at most one line per period with the count;
// what is held back is counted on destruction. Not for use from several
// tasks at once.
class ClosedRouteWarning {
 public:
  ClosedRouteWarning(std::string_view log_target, std::string_view failure);
  ~ClosedRouteWarning();
  ClosedRouteWarning(const ClosedRouteWarning&) = delete;
  ClosedRouteWarning& operator=(const ClosedRouteWarning&) = delete;

  void note();

 private:
  std::string_view log_target_;
  std::string_view failure_;
  std::string what_;  // the count line's start
  log::RepeatedLine line_;
};

}  // namespace drovik::client
