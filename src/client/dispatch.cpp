#include "client/dispatch.h"

#include <fmt/format.h>

#include "client/grpc/client.h"

namespace drovik::client {

std::string_view url_scheme(std::string_view resolved_url) {
  const auto end = resolved_url.find("://");
  return end == std::string_view::npos ? std::string_view{} : resolved_url.substr(0, end);
}

boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_mining_client(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter) {
  const auto scheme = url_scheme(options.resolved_url);
  if (scheme.empty() || scheme == "grpc") {
    const auto rest = scheme.empty()
                          ? std::string_view(options.resolved_url)
                          : std::string_view(options.resolved_url).substr(scheme.size() + 3);
    co_return co_await grpc::connect_grpc(
        fmt::format("http://{}", rest), options.mining_address.value_or(""),
        std::move(template_counter), options.mine_when_not_synced, false);
  }
  // The other session clients plug in here, one branch per scheme.
  co_return make_error("no mining client for scheme '{}' in this build yet",
                       url_scheme(options.resolved_url));
}

}  // namespace drovik::client
