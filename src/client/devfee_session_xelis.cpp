/*
 * Builds the two-client session for a Xelis node: both clients get the same options and so the
 * same wake-up, and the finished wrapper is returned as a plain `MiningClient`, or else the first
 * error.
 */
#include "client/devfee_session_xelis.h"

namespace drovik::client {

boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_xelis_rpc_with_devfee(
    xelis_rpc::XelisRpcUrl url, std::string pay_address, JobCounter job_counter, DevfeePlan plan,
    xelis_rpc::XelisClientOptions options, DevfeeSessionSettings settings) {
  // A block either session got accepted outdates both sessions' templates.
  if (!options.wake) options.wake = std::make_shared<FetchWake>();
  // Called once per session, so only the address is moved.
  auto connect = [&](std::string address, bool devfee_mark) {
    return xelis_rpc::connect_xelis_rpc(url, std::move(address), job_counter, devfee_mark, options);
  };
  auto wrapper = co_await build_devfee_session<PollingDevfeeMember<XelisDevfeeKind>>(
      plan, std::move(pay_address), connect, std::move(settings));
  if (!wrapper) co_return std::move(wrapper).error();
  co_return std::unique_ptr<MiningClient>(std::move(*wrapper));
}

}  // namespace drovik::client
