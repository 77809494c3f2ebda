// The dev fee wrapper around two gRPC node clients. Both streams are read
// all the time, so the session the miner is not working for always knows its
// latest template; only the handing-over follows the schedule. A dev fee
// session that fails is dropped and the user's session mines on alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "client/devfee_session.h"
#include "client/grpc/client.h"

namespace drovik::client {

struct GrpcDevfeeMember {
  using Client = grpc::GrpcClient;
  using Wrapper = DevfeeSessionClient<GrpcDevfeeMember>;

  static constexpr DispatchRules kDispatch{true, "drovik::client::grpc", "Submit dispatch failed"};

  // Registers both clients; the first error is returned.
  static boost::asio::awaitable<Status> register_sessions(Wrapper& wrapper);
  // Hands the user's template over and only stores the dev fee session's; a
  // dev fee failure disables that session and still succeeds.
  static boost::asio::awaitable<Status> startup_sync(Wrapper& wrapper, miner::Miner& miner);
  // Tick, one receive step on each session, 5 ms pause; ends only with an
  // error ("User vecnod session failed: ..." or a switch error).
  static boost::asio::awaitable<Status> listen(Wrapper& wrapper, miner::Miner& miner);
  // Hands the target session's stored work to the miner and prints the
  // banner; the schedule changes only once every step succeeded.
  static boost::asio::awaitable<Status> devfee_switch(Wrapper& wrapper, miner::Miner& miner,
                                                      bool to_devfee);
};

using GrpcDevfeeSessionClient = DevfeeSessionClient<GrpcDevfeeMember>;

// The wrapper for session dispatch: both clients on `url`, the user's paying
// `pay_address`, the dev fee session the plan's first address. The plan's
// address list must not be empty (an error otherwise).
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_grpc_with_devfee(
    std::string url, std::string pay_address, grpc::JobCounter job_counter,
    bool mine_when_not_synced, DevfeePlan plan, grpc::GrpcClientOptions options,
    DevfeeSessionSettings settings);

}  // namespace drovik::client
