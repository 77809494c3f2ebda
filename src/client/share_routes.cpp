#include "client/share_routes.h"

namespace drovik::client {

ShareRoutes::ShareRoutes(Sender<pow::MiningBlock> user,
                         std::optional<Sender<pow::MiningBlock>> devfee)
    : user_(std::move(user)), devfee_(std::move(devfee)) {}

std::optional<Sender<pow::MiningBlock>> ShareRoutes::route(bool devfee) const {
  std::lock_guard lock(mutex_);
  if (!devfee) return user_;
  return devfee_;
}

void ShareRoutes::set_devfee(std::optional<Sender<pow::MiningBlock>> sender) {
  {
    std::lock_guard lock(mutex_);
    devfee_.swap(sender);
  }
  // The old sender closes here, outside the lock.
}

}  // namespace drovik::client
