/*
 * Drives two node sessions from one loop and decides whose work the miner gets. Each pass of
 * `listen` asks the schedule for a direction, then takes a receive step on the user's session and
 * on the dev fee session while there is one. `devfee_switch` replays what the target session last
 * stored, so a change of side need not wait for the node. `register_sessions` comes first, since
 * it starts the turn on the user's side.
 */
#include "client/devfee_session_grpc.h"

#include "log/client_lines.h"
#include "log/log.h"
#include "miner/intake.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Wrapper = GrpcDevfeeMember::Wrapper;

constexpr auto kListenPause = 5ms;

// What a session last heard from its node, for the miner: its template, or
// the not-synced state. Nothing before the node has answered.
Status hand_over_stored(const grpc::GrpcClient& client, miner::Miner& miner) {
  if (client.current_template()) return miner::process_block(miner, client.current_template());
  // An answer without a template is the not-synced state; the miner gets it as an empty optional.
  if (client.template_answered()) return miner::process_block(miner, std::nullopt);
  // No answer yet still counts as success, so a switch can go through with nothing to hand over.
  return ok_status();
}

}  // namespace

asio::awaitable<Status> GrpcDevfeeMember::register_sessions(Wrapper& wrapper) {
  auto user = co_await wrapper.user_->register_client();
  if (!user) co_return user;
  if (wrapper.devfee_) {
    auto devfee = co_await wrapper.devfee_->register_client();
    if (!devfee) co_return devfee;
  }
  wrapper.on_devfee_ = false;
  // The schedule may carry over from an earlier connection, so its switch time is moved to the
  // start of this turn.
  wrapper.schedule_.switched_at = wrapper.clock().now();
  co_return ok_status();
}

asio::awaitable<Status> GrpcDevfeeMember::startup_sync(Wrapper& wrapper, miner::Miner& miner) {
  auto user = co_await wrapper.user_->startup_receive(miner, true, true);
  if (!user) co_return user;
  if (!wrapper.devfee_) co_return ok_status();
  auto devfee = co_await wrapper.devfee_->startup_receive(miner, false, false);
  if (!devfee) {
    log::warn(kDispatch.log_target,
              "Devfee vecnod startup sync failed: {}. Disabling devfee session.",
              devfee.error().message);
    wrapper.drop_devfee_session();
  }
  co_return ok_status();
}

asio::awaitable<Status> GrpcDevfeeMember::listen(Wrapper& wrapper, miner::Miner& miner) {
  for (;;) {
    if (auto target = wrapper.tick()) {
      auto switched = co_await devfee_switch(wrapper, miner, *target);
      if (!switched) co_return switched;
    }
    auto user = co_await wrapper.user_->listen_receive(miner, !wrapper.on_devfee_);
    if (!user) co_return make_error("User vecnod session failed: {}", user.error().message);
    if (wrapper.devfee_) {
      auto devfee = co_await wrapper.devfee_->listen_receive(miner, wrapper.on_devfee_);
      if (!devfee) {
        log::warn(kDispatch.log_target,
                  "Devfee vecnod session failed: {}. Disabling devfee session.",
                  devfee.error().message);
        // Go back to the user before the drop: without a dev fee session `tick` gives no more
        // directions, so `on_devfee_` would stay true and the user's templates would be held back.
        if (wrapper.on_devfee_) {
          auto back = co_await devfee_switch(wrapper, miner, false);
          if (!back) co_return back;
        }
        wrapper.drop_devfee_session();
      }
    }
    co_await wrapper.clock().sleep(kListenPause);
    if (co_await cancellation_requested()) co_return Error{std::string(kSessionCancelledText)};
  }
}

asio::awaitable<Status> GrpcDevfeeMember::devfee_switch(Wrapper& wrapper, miner::Miner& miner,
                                                        bool to_devfee) {
  if (wrapper.on_devfee_ == to_devfee) co_return ok_status();
  if (to_devfee) {
    // `tick` asks for a window only while the session exists, so the pointer is set here.
    auto& devfee = *wrapper.devfee_;
    if (devfee.set_pay_address(wrapper.next_devfee_address())) {
      // The new address's template reaches the miner through the session's
      // receive step once the node answers.
      auto requested = co_await devfee.request_block_template();
      if (!requested) co_return requested;
    }
    auto handed = hand_over_stored(devfee, miner);
    if (!handed) co_return handed;
    log::print_devfee_banner(log::kDevfeeStartBanner);
    // The first window uses index 0, the address the session connected with; with two addresses
    // the following ones use 1, then 0.
    wrapper.advance_devfee_address();
  } else {
    // Also the not-synced state, so the workers never stay on dev fee work.
    auto handed = hand_over_stored(*wrapper.user_, miner);
    if (!handed) co_return handed;
    log::print_devfee_banner(log::kDevfeeStopBanner);
  }
  wrapper.record_switch(to_devfee);
  co_return ok_status();
}

asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_grpc_with_devfee(
    std::string url, std::string pay_address, grpc::JobCounter job_counter,
    bool mine_when_not_synced, DevfeePlan plan, grpc::GrpcClientOptions options,
    DevfeeSessionSettings settings) {
  // Called twice, for the user and then the dev fee session, so only the address is moved. The
  // captured references hold because the build is awaited in this frame.
  auto connect = [&](std::string address, bool devfee_mark) {
    return grpc::connect_grpc_client(url, std::move(address), job_counter, mine_when_not_synced,
                                     devfee_mark, options);
  };
  auto wrapper = co_await build_devfee_session<GrpcDevfeeMember>(plan, std::move(pay_address),
                                                                 connect, std::move(settings));
  if (!wrapper) co_return std::move(wrapper).error();
  co_return std::unique_ptr<MiningClient>(std::move(*wrapper));
}

}  // namespace drovik::client
