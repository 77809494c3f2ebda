// The dev fee wrapper around two Xelis node clients.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "client/devfee_session_polling.h"
#include "client/xelis_rpc/client.h"

namespace drovik::client {

struct XelisDevfeeKind {
  using Client = xelis_rpc::XelisRpcClient;
  static constexpr DispatchRules kDispatch{false, "drovik::client::xelis_rpc",
                                           "Xelis RPC submit dispatch failed"};
  static constexpr bool kRefreshes = false;

  static boost::asio::awaitable<Status> fetch(Client& client, miner::Miner& miner, bool hand_over) {
    return client.fetch_xelis_job(miner, hand_over);
  }
  static boost::asio::awaitable<Status> refresh(Client&, miner::Miner&) { co_return ok_status(); }
  static void use_address(Client& client, const std::string& address) {
    client.set_pay_address(address);
  }
  static void forget_handed_job(Client& client) { client.forget_work(); }
  static FetchWake& wake(Client& client) { return client.fetch_wake(); }
};

using XelisDevfeeSessionClient = DevfeeSessionClient<PollingDevfeeMember<XelisDevfeeKind>>;

// The wrapper for session dispatch: both clients on `url`, the user's paying
// `pay_address`, the dev fee session the plan's first address, sharing one
// fetch wake-up. The plan's address list must not be empty (an error
// otherwise).
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_xelis_rpc_with_devfee(
    xelis_rpc::XelisRpcUrl url, std::string pay_address, JobCounter job_counter, DevfeePlan plan,
    xelis_rpc::XelisClientOptions options, DevfeeSessionSettings settings);

}  // namespace drovik::client
