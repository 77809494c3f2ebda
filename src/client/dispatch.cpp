#include "client/dispatch.h"

#include <fmt/format.h>

namespace drovik::client {

std::string_view url_scheme(std::string_view resolved_url) {
  const auto end = resolved_url.find("://");
  return end == std::string_view::npos ? std::string_view{} : resolved_url.substr(0, end);
}

boost::asio::awaitable<Expected<std::unique_ptr<MiningClient>>> connect_mining_client(
    const cli::CliOptions& options, std::shared_ptr<std::atomic<std::uint16_t>> template_counter) {
  (void)template_counter;
  // The session clients plug in here, one branch per scheme.
  co_return make_error("no mining client for scheme '{}' in this build yet",
                       url_scheme(options.resolved_url));
}

}  // namespace drovik::client
