#include "client/dispatch.h"

#include <fmt/format.h>

#include "client/capstash_rpc/client.h"
#include "client/grpc/client.h"
#include "client/share_stats.h"
#include "client/stratum/client.h"
#include "client/xelis_rpc/client.h"
#include "pow/algorithm.h"

namespace drovik::client {
namespace {

// The node clients report to the process-wide share statistics.
NodeStatsHooks node_stats_hooks() {
  NodeStatsHooks stats;
  stats.set_mining_mode = [](std::uint8_t mode) {
    global_share_stats()->mining_mode.exchange(static_cast<MiningMode>(mode));
  };
  stats.set_pool_difficulty = [](double d) { global_share_stats()->set_pool_difficulty(d); };
  stats.record_found_share = [](std::string_view label) {
    global_share_stats()->record_found_share(label);
  };
  return stats;
}

grpc::GrpcClientOptions grpc_options() {
  grpc::GrpcClientOptions options;
  options.stats = node_stats_hooks();
  return options;
}

// Scheme "rpc" with xelishash: the Xelis node client.
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_xelis_node(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter) {
  auto url = xelis_rpc::parse_xelis_rpc_url(options.resolved_url);
  if (!url) co_return url.error();
  xelis_rpc::XelisClientOptions client_options;
  client_options.stats = node_stats_hooks();
  auto client = co_await xelis_rpc::connect_xelis_rpc(
      std::move(*url), options.mining_address.value_or(""), std::move(template_counter), false,
      std::move(client_options));
  if (!client) co_return client.error();
  co_return std::unique_ptr<MiningClient>(std::move(*client));
}

// Solo mining against a CapStash node over JSON-RPC.
boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_capstash_rpc(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter) {
  auto settings = capstash::parse_capstash_rpc_settings(options.resolved_url, options.rpc_user,
                                                        options.rpc_pass);
  if (!settings) co_return std::move(settings).error();
  capstash::CapstashClientOptions client_options;
  client_options.stats = node_stats_hooks();
  co_return co_await capstash::start_capstash_rpc(
      std::move(*settings), options.mining_address.value_or(""), std::move(template_counter), false,
      std::move(client_options));
}

}  // namespace

std::string_view url_scheme(std::string_view resolved_url) {
  const auto end = resolved_url.find("://");
  return end == std::string_view::npos ? std::string_view{} : resolved_url.substr(0, end);
}

boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_mining_client(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter) {
  const std::string_view scheme = url_scheme(options.resolved_url);
  if (scheme == "stratum+tcp") {
    auto client = co_await stratum::connect_stratum_client(
        std::string(options.resolved_url.substr(scheme.size() + 3)),
        options.mining_address.value_or(""), options.pass, std::move(template_counter), false);
    co_return client;
  }
  if (scheme.empty() || scheme == "grpc") {
    const auto rest = scheme.empty()
                          ? std::string_view(options.resolved_url)
                          : std::string_view(options.resolved_url).substr(scheme.size() + 3);
    co_return co_await grpc::connect_grpc(
        fmt::format("http://{}", rest), options.mining_address.value_or(""),
        std::move(template_counter), options.mine_when_not_synced, false, grpc_options());
  }
  if (scheme == "rpc" && pow::current_algorithm() == pow::Algorithm::Xelishash) {
    co_return co_await connect_xelis_node(options, std::move(template_counter));
  }
  if (scheme == "rpc" && pow::current_algorithm() == pow::Algorithm::Capstash) {
    co_return co_await connect_capstash_rpc(options, std::move(template_counter));
  }
  // The other node clients plug in here, one branch per scheme.
  co_return make_error("no mining client for scheme '{}' in this build yet",
                       url_scheme(options.resolved_url));
}

}  // namespace drovik::client
