// A stratum session against the fake pool for the loopback benchmarks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "client/stratum/client.h"

namespace drovik::bench {

// A connected session for `server` ("host:port/worker"); null when it failed.
inline boost::asio::awaitable<std::unique_ptr<stratum::StratumClient>> connect_session(
    std::string server, pow::Algorithm algorithm) {
  stratum::StratumConnectOptions options;
  options.server = std::move(server);
  options.address = "addr";
  options.algorithm = algorithm;
  auto connected = co_await stratum::connect_stratum(std::move(options));
  if (!connected) co_return nullptr;
  co_return std::move(*connected);
}

inline boost::asio::awaitable<bool> registered(stratum::StratumClient& client) {
  auto status = co_await client.register_client();
  co_return status.ok();
}

}  // namespace drovik::bench
