// The dev fee wrapper around two CapStash node clients.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "client/capstash_rpc/client.h"
#include "client/devfee_session_polling.h"

namespace drovik::client {

struct CapstashDevfeeKind {
  using Client = capstash::CapstashRpcClient;
  static constexpr DispatchRules kDispatch{false, "drovik::client::capstash_rpc",
                                           "CapStash RPC submit dispatch failed"};
  static constexpr bool kRefreshes = true;

  static boost::asio::awaitable<Status> fetch(Client& client, miner::Miner& miner, bool hand_over) {
    return client.fetch_capstash_template(miner, hand_over);
  }
  static boost::asio::awaitable<Status> refresh(Client& client, miner::Miner& miner) {
    co_return client.refresh_capstash_job(miner);
  }
  static void use_address(Client& client, const std::string& address) {
    client.set_payout_address(address);
  }
  static void forget_handed_job(Client& client) { client.forget_job_delivery(); }
  static FetchWake& wake(Client& client) { return client.fetch_wake(); }
};

using CapstashDevfeeSessionClient = DevfeeSessionClient<PollingDevfeeMember<CapstashDevfeeKind>>;

// The wrapper for session dispatch: both clients on the node of `settings`
// (the user's gets a copy), the user's paying `payout_address`, the dev fee
// session the plan's first address, sharing one fetch wake-up. The plan's address list must not be
// empty (an error otherwise).
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> start_capstash_rpc_with_devfee(
    capstash::CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    DevfeePlan plan, capstash::CapstashClientOptions options, DevfeeSessionSettings devfee);

}  // namespace drovik::client
