// Session dispatch: the one `MiningClient` of a turn of the client loop, chosen
// by the server URL's scheme and the selected algorithm.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "cli/options.h"
#include "client/mining_client.h"
#include "common/status.h"

namespace drovik::client {

// Builds and connects the client for `options` (completed). Every client it
// builds shares `template_counter`. Logs nothing; every failure is an error.
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_mining_client(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter);

// The scheme of a resolved server URL: the text before its first "://", or
// empty when there is none.
std::string_view url_scheme(std::string_view resolved_url);

}  // namespace drovik::client
