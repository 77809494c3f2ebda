#include "client/share_routes.h"

#include <chrono>

#include "log/log.h"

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

ClosedRouteWarning::ClosedRouteWarning(std::string_view log_target, std::string_view failure)
    : log_target_(log_target),
      failure_(failure),
      what_(fmt::format("{} (channel closed)", failure)) {}

ClosedRouteWarning::~ClosedRouteWarning() {
  log::write_held(log::Level::Warn, log_target_, what_,
                  line_.drain(std::chrono::steady_clock::now()));
}

void ClosedRouteWarning::note() {
  log::write_repeated(line_, std::chrono::steady_clock::now(), log::Level::Warn, log_target_, what_,
                      "", [&] { log::warn(log_target_, "{}: channel closed", failure_); });
}

}  // namespace drovik::client
