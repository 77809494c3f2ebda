// The dev fee wrapper of a direct-node session: two clients of one kind on the
// same node, one paying the user's address and one paying a dev fee address,
// and the time-credit schedule that picks which one the miner works for.
//
// `DevfeeSessionClient<Member>` holds what every kind shares (the two clients,
// the schedule, the address rotation, the found-share channel and its
// dispatch task); `Member` is a small policy that says how its kind starts,
// loops, switches and routes found blocks:
//
//   struct Member {
//     using Client = ...;                          // the node client type, with
//                                                  // submit_sender(), task_fault()
//                                                  // and undelivered_blocks()
//     static constexpr DispatchRules kDispatch;    // routing and warning text
//     static awaitable<Status> register_sessions(DevfeeSessionClient<Member>&);
//     static awaitable<Status> startup_sync(DevfeeSessionClient<Member>&, miner::Miner&);
//     static awaitable<Status> listen(DevfeeSessionClient<Member>&, miner::Miner&);
//   };
//
// The schedule belongs to the algorithm, not to the connection: the wrapper
// takes it from `DevfeeSchedules` when built and gives it back when dropped,
// so a reconnect resets neither the credit nor the first window.
//
// Thread-safety: like every `MiningClient`, a wrapper is driven from one task.
// The dispatch task runs on its own strand and shares only `ShareRoutes` with
// the wrapper. Found blocks may be sent into `submit_sender` from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/devfee.h"
#include "client/devfee_schedule.h"
#include "client/mining_client.h"
#include "client/share_routes.h"
#include "common/cancellation.h"
#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/status.h"
#include "log/task_failure.h"
#include "pow/mining_block.h"

namespace drovik::client {

struct DispatchRules {
  // False: a node `Template` always belongs to the user (its kind never
  // hands out dev fee templates); flat jobs go by their mark either way.
  bool route_templates_by_mark = true;
  std::string_view log_target;
  std::string_view failure_text;  // "<text>: <send error>" at WARN
};

// The session mark of a found block under `rules`.
bool dispatch_mark(const pow::MiningBlock& block, const DispatchRules& rules);

// Hands each found block to the channel of the session whose job it was,
// waiting for room. A dev fee block with no dev fee route is dropped without
// a line; a closed target drops the block with the warning, which a target
// that stays closed gives once and then counts (`ClosedRouteWarning`). Ends when
// `found` is closed and drained.
boost::asio::awaitable<void> submit_dispatch(Receiver<pow::MiningBlock> found,
                                             std::shared_ptr<ShareRoutes> routes,
                                             DispatchRules rules);

// Loops check `cancellation_requested` after each pause, since a test clock's
// sleep ends quietly on cancellation.
inline constexpr std::string_view kSessionCancelledText = "Session cancelled";

// What the wrapper needs besides its clients.
struct DevfeeSessionSettings {
  std::string algorithm;  // whose schedule the wrapper runs
  std::shared_ptr<LoopClock> clock = steady_loop_clock();
  DevfeeSchedules* schedules = &DevfeeSchedules::process();
};

// The node fee: the solo percent when it is above 0, else the pool percent.
float node_devfee_percent(const DevfeePlan& plan);

template <typename Member>
class DevfeeSessionClient final : public MiningClient {
 public:
  using Client = typename Member::Client;

  // Both clients are connected; `devfee_addresses` is not empty. Spawns the
  // dispatch task on a strand of `executor`.
  DevfeeSessionClient(std::unique_ptr<Client> user, std::unique_ptr<Client> devfee,
                      std::vector<std::string> devfee_addresses, float percent,
                      DevfeeSessionSettings settings, boost::asio::any_io_executor executor)
      : user_(std::move(user)),
        devfee_(std::move(devfee)),
        devfee_addresses_(std::move(devfee_addresses)),
        settings_(std::move(settings)),
        schedule_(settings_.schedules->take(settings_.algorithm, percent, settings_.clock->now())) {
    auto [sender, receiver] = make_channel<pow::MiningBlock>(1);
    found_share_sender_ = std::move(sender);
    routes_ = std::make_shared<ShareRoutes>(user_->submit_sender(), devfee_->submit_sender());
    // A failure in either session's tasks ends the turn, as the dispatch's does.
    user_->task_fault()->forward_to(task_fault());
    devfee_->task_fault()->forward_to(task_fault());
    boost::asio::co_spawn(
        boost::asio::make_strand(executor),
        submit_dispatch(std::move(receiver), routes_, Member::kDispatch),
        log::ReportFailure(Member::kDispatch.log_target, "Devfee share dispatch", task_fault()));
  }

  ~DevfeeSessionClient() override {
    // Without a dev fee session the schedule stopped at its last tick: the
    // rest of the turn is a pause for it.
    settings_.schedules->keep(settings_.algorithm, schedule_,
                              devfee_ ? settings_.clock->now() : schedule_.last_tick);
  }

  DevfeeSessionClient(const DevfeeSessionClient&) = delete;
  DevfeeSessionClient& operator=(const DevfeeSessionClient&) = delete;

  boost::asio::awaitable<Status> register_client() override {
    return Member::register_sessions(*this);
  }
  boost::asio::awaitable<Status> startup_sync(miner::Miner& miner) override {
    return Member::startup_sync(*this, miner);
  }
  boost::asio::awaitable<Status> listen(miner::Miner& miner) override {
    return Member::listen(*this, miner);
  }
  Sender<pow::MiningBlock> submit_sender() override { return found_share_sender_; }
  // Both clients describe blocks alike and share one store, which keeps
  // each block under its own session mark.
  UndeliveredBlocks undelivered_blocks() override { return user_->undelivered_blocks(); }

  bool on_devfee() const { return on_devfee_; }
  bool has_devfee_session() const { return devfee_ != nullptr; }
  const DevfeeSchedule& schedule() const { return schedule_; }
  Client& user_client() { return *user_; }
  Client* devfee_client() { return devfee_.get(); }

 private:
  friend Member;

  // Credits the time since the previous tick and gives the direction the
  // miner should switch to now, if any. Time without a dev fee session earns
  // no credit that a later turn would have to pay back at once.
  std::optional<bool> tick() {
    if (!devfee_) return std::nullopt;
    const auto now = settings_.clock->now();
    schedule_.tick(on_devfee_, now);
    if (!on_devfee_ && schedule_.devfee_due(now)) return true;
    if (on_devfee_ && schedule_.user_due(now)) return false;
    return std::nullopt;
  }

  // The address of the next dev fee window.
  const std::string& next_devfee_address() const {
    return devfee_addresses_[next_address_index_ % devfee_addresses_.size()];
  }
  void advance_devfee_address() {
    next_address_index_ = (next_address_index_ + 1) % devfee_addresses_.size();
  }
  void record_switch(bool to_devfee) {
    schedule_.record_switch(on_devfee_, to_devfee, settings_.clock->now());
  }
  // The dev fee session ends for good; its blocks are dropped from now on.
  void drop_devfee_session() {
    schedule_.tick(on_devfee_, settings_.clock->now());
    routes_->set_devfee(std::nullopt);
    devfee_.reset();
  }
  LoopClock& clock() { return *settings_.clock; }

  std::unique_ptr<Client> user_;
  std::unique_ptr<Client> devfee_;
  std::vector<std::string> devfee_addresses_;
  std::uint64_t next_address_index_ = 0;
  DevfeeSessionSettings settings_;
  DevfeeSchedule schedule_;
  bool on_devfee_ = false;
  Sender<pow::MiningBlock> found_share_sender_;
  std::shared_ptr<ShareRoutes> routes_;
};

// Builds a wrapper: connects the user's client, then the dev fee session with
// the first dev fee address. `connect(address, devfee_mark)` returns an
// awaitable of Expected<std::unique_ptr<Client>>. Errors: the user's connect
// error; "Devfee address list must not be empty"; the dev fee session's
// connect error (the user's client is dropped).
template <typename Member, typename Connect>
boost::asio::awaitable<Expected<std::unique_ptr<DevfeeSessionClient<Member>>>> build_devfee_session(
    const DevfeePlan& plan, std::string user_address, Connect connect,
    DevfeeSessionSettings settings) {
  const float percent = node_devfee_percent(plan);
  auto user = co_await connect(std::move(user_address), false);
  if (!user) co_return std::move(user).error();
  if (plan.devfee_addresses.empty()) co_return make_error("Devfee address list must not be empty");
  auto devfee = co_await connect(plan.devfee_addresses.front(), true);
  if (!devfee) co_return std::move(devfee).error();
  auto executor = co_await boost::asio::this_coro::executor;
  co_return std::make_unique<DevfeeSessionClient<Member>>(std::move(*user), std::move(*devfee),
                                                          plan.devfee_addresses, percent,
                                                          std::move(settings), executor);
}

}  // namespace drovik::client
