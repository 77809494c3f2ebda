// The dev fee wrapper of node clients that poll their node (a fetch once a
// second): only the session the miner works for is asked for work. `Kind`
// adapts one client type:
//
//   struct Kind {
//     using Client = ...;
//     static constexpr DispatchRules kDispatch;
//     static constexpr bool kRefreshes;  // refresh the job every 50 ms between fetches
//     static awaitable<Status> fetch(Client&, miner::Miner&, bool hand_over);
//     static awaitable<Status> refresh(Client&, miner::Miner&);  // when kRefreshes
//     // Gives the client this pay address; a different one also forgets the
//     // work fetched for the old address.
//     static void use_address(Client&, const std::string& address);
//     // Forgets which work was handed to the miner, so the next fetch hands
//     // the current work over even when the node's work is unchanged.
//     static void forget_handed_job(Client&);
//     // What brings the next fetch forward (both clients share one).
//     static FetchWake& wake(Client&);
//   };
//
// Every switch hands the target session's job to the miner: without that,
// after a window the workers would go on mining for the dev fee address (or
// the other way round) as long as the node's work stays the same.
#pragma once

#include <chrono>

#include "client/devfee_session.h"
#include "client/fetch_wake.h"
#include "log/client_lines.h"

namespace drovik::client {

template <typename Kind>
struct PollingDevfeeMember {
  using Client = typename Kind::Client;
  using Wrapper = DevfeeSessionClient<PollingDevfeeMember>;

  static constexpr DispatchRules kDispatch = Kind::kDispatch;
  static constexpr std::chrono::seconds kFetchInterval{1};
  static constexpr std::chrono::milliseconds kRefreshInterval{50};

  static boost::asio::awaitable<Status> register_sessions(Wrapper&) { co_return ok_status(); }

  static boost::asio::awaitable<Status> startup_sync(Wrapper& wrapper, miner::Miner& miner) {
    auto user = co_await Kind::fetch(*wrapper.user_, miner, !wrapper.on_devfee_);
    if (!user) co_return user;
    co_return co_await Kind::fetch(*wrapper.devfee_, miner, wrapper.on_devfee_);
  }

  // Ends with the first error of a fetch, refresh or switch.
  static boost::asio::awaitable<Status> listen(Wrapper& wrapper, miner::Miner& miner) {
    for (;;) {
      auto step = co_await tick(wrapper, miner);
      if (!step) co_return step;
      step = co_await Kind::fetch(active(wrapper), miner, true);
      if (!step) co_return step;
      if constexpr (Kind::kRefreshes) {
        const auto next_fetch = wrapper.clock().now() + kFetchInterval;
        while (wrapper.clock().now() < next_fetch) {
          const bool woken =
              co_await Kind::wake(active(wrapper)).sleep(wrapper.clock(), kRefreshInterval);
          if (co_await cancellation_requested()) co_return Error{std::string(kSessionCancelledText)};
          if (woken) break;
          step = co_await tick(wrapper, miner);
          if (!step) co_return step;
          step = co_await Kind::refresh(active(wrapper), miner);
          if (!step) co_return step;
        }
      } else {
        co_await Kind::wake(active(wrapper)).sleep(wrapper.clock(), kFetchInterval);
        if (co_await cancellation_requested()) co_return Error{std::string(kSessionCancelledText)};
      }
    }
  }

  // The schedule moves first, then the banner, then the target session's
  // work is fetched and handed over; a failed fetch ends `listen`.
  static boost::asio::awaitable<Status> devfee_switch(Wrapper& wrapper, miner::Miner& miner,
                                                      bool to_devfee) {
    if (wrapper.on_devfee_ == to_devfee) co_return ok_status();
    wrapper.record_switch(to_devfee);
    if (to_devfee) {
      log::print_devfee_banner(log::kDevfeeStartBanner);
      auto& devfee = *wrapper.devfee_;
      Kind::use_address(devfee, wrapper.next_devfee_address());
      Kind::forget_handed_job(devfee);
      auto fetched = co_await Kind::fetch(devfee, miner, true);
      if (!fetched) co_return fetched;
      wrapper.advance_devfee_address();
    } else {
      log::print_devfee_banner(log::kDevfeeStopBanner);
      Kind::forget_handed_job(*wrapper.user_);
      auto fetched = co_await Kind::fetch(*wrapper.user_, miner, true);
      if (!fetched) co_return fetched;
    }
    co_return ok_status();
  }

 private:
  static Client& active(Wrapper& wrapper) {
    return wrapper.on_devfee_ ? *wrapper.devfee_ : *wrapper.user_;
  }

  static boost::asio::awaitable<Status> tick(Wrapper& wrapper, miner::Miner& miner) {
    if (auto target = wrapper.tick()) co_return co_await devfee_switch(wrapper, miner, *target);
    co_return ok_status();
  }
};

}  // namespace drovik::client
