#include "client/devfee_session_capstash.h"

namespace drovik::client {

boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> start_capstash_rpc_with_devfee(
    capstash::CapstashRpcSettings settings, std::string payout_address, JobCounter job_counter,
    DevfeePlan plan, capstash::CapstashClientOptions options, DevfeeSessionSettings devfee) {
  // A block either session got accepted outdates both sessions' templates.
  if (!options.wake) options.wake = std::make_shared<FetchWake>();
  auto connect = [&](std::string address, bool devfee_mark) {
    // The user's session goes first and gets a copy; the dev fee session the settings.
    auto session_settings =
        devfee_mark ? std::move(settings) : capstash::clone_capstash_rpc_settings(settings);
    return capstash::start_capstash_rpc_client(std::move(session_settings), std::move(address),
                                               job_counter, devfee_mark, options);
  };
  auto wrapper = co_await build_devfee_session<PollingDevfeeMember<CapstashDevfeeKind>>(
      plan, std::move(payout_address), connect, std::move(devfee));
  if (!wrapper) co_return std::move(wrapper).error();
  co_return std::unique_ptr<MiningClient>(std::move(*wrapper));
}

}  // namespace drovik::client
