/*
 * Turns a server URL and the selected algorithm into one connected mining client.
 * `connect_mining_client` fills the empty hooks, asks `choose_mining_client` for a kind, an
 * endpoint and an optional plan, then awaits the plain or dev fee connector of that kind. The node
 * connectors take statistics hooks and a pending block store; the stratum connectors get neither.
 * Errors travel back as values, so a rejected URL or plan ends the attempt before a connector
 * runs.
 */
#include "client/dispatch.h"

#include <fmt/format.h>

#include "client/capstash_rpc/client.h"
#include "client/capstash_rpc/rpc.h"
#include "client/devfee_session_capstash.h"
#include "client/devfee_session_grpc.h"
#include "client/devfee_session_xelis.h"
#include "client/devfee_standby.h"
#include "client/grpc/client.h"
#include "client/share_stats.h"
#include "client/stratum/client.h"
#include "client/xelis_rpc/client.h"
#include "common/text.h"
#include "pow/algorithm.h"

namespace drovik::client {
namespace {

namespace asio = boost::asio;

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

// The node dev fee wrapper runs the schedule of the selected algorithm.
//
// Arguments here are named before the co_await that takes them. Inside a
// co_await full-expression GCC 12 frees too early, and the callee reads a
// dead object, when an argument is a braced aggregate temporary, an aggregate
// parameter defaulted with `= {}`, or a capturing lambda (also wrapped in
// std::function), whether the callee is a coroutine or an operation such as
// `async_send`. A std::string made from a literal, a returned value or a
// shared_ptr prvalue is safe there.
DevfeeSessionSettings node_devfee_settings(const ClientChoice& choice) {
  DevfeeSessionSettings settings;
  settings.algorithm = choice.algorithm;
  return settings;
}

// A null `pending` is allowed: the gRPC client tests the pointer before it uses the store.
grpc::GrpcClientOptions grpc_options(std::shared_ptr<PendingBlocks> pending) {
  grpc::GrpcClientOptions options;
  options.stats = node_stats_hooks();
  options.pending_blocks = std::move(pending);
  return options;
}

// `choice` and `options` are references read when the coroutine runs, so both must outlive the
// awaitable. `connect_mining_client` holds the choice in its own frame and awaits the connector to
// its end. The same holds for the other connectors here.
asio::awaitable<ClientResult> stratum_plain(const ClientChoice& choice,
                                            const cli::CliOptions& options, JobNumber counter) {
  co_return co_await stratum::connect_stratum_client(choice.endpoint, choice.address, options.pass,
                                                     std::move(counter), false);
}

// The `false` marks a session that is not the dev fee's, so the blocks it finds are counted under
// their finders.
asio::awaitable<ClientResult> grpc_plain(const ClientChoice& choice, const cli::CliOptions& options,
                                         JobNumber counter,
                                         std::shared_ptr<PendingBlocks> pending) {
  grpc::GrpcClientOptions client_options = grpc_options(std::move(pending));
  co_return co_await grpc::connect_grpc(choice.endpoint, choice.address, std::move(counter),
                                        options.mine_when_not_synced, false,
                                        std::move(client_options));
}

asio::awaitable<ClientResult> grpc_with_devfee(const ClientChoice& choice,
                                               const cli::CliOptions& options, JobNumber counter,
                                               std::shared_ptr<PendingBlocks> pending) {
  // The plan must be present, as it is dereferenced without a test; `connect_mining_client` picks
  // this connector only when it is. `choice` is const, so a copy is made that can be moved into
  // the wrapper.
  DevfeePlan plan = *choice.plan;
  grpc::GrpcClientOptions client_options = grpc_options(std::move(pending));
  DevfeeSessionSettings settings = node_devfee_settings(choice);
  co_return co_await connect_grpc_with_devfee(choice.endpoint, choice.address, std::move(counter),
                                              options.mine_when_not_synced, std::move(plan),
                                              std::move(client_options), std::move(settings));
}

// The Xelis node client, plain or inside the node dev fee wrapper.
template <bool kWithDevfee>
asio::awaitable<ClientResult> xelis_rpc_client(const ClientChoice& choice, const cli::CliOptions&,
                                               JobNumber counter,
                                               std::shared_ptr<PendingBlocks> pending) {
  // Parsed a second time, because `check_xelis_url` returns only a status and may have been
  // replaced by the caller's own check.
  auto url = xelis_rpc::parse_xelis_rpc_url(choice.endpoint);
  if (!url) co_return std::move(url).error();
  xelis_rpc::XelisClientOptions client_options;
  client_options.stats = node_stats_hooks();
  client_options.pending_blocks = std::move(pending);
  if constexpr (kWithDevfee) {
    DevfeePlan plan = *choice.plan;
    DevfeeSessionSettings settings = node_devfee_settings(choice);
    co_return co_await connect_xelis_rpc_with_devfee(std::move(*url), choice.address,
                                                     std::move(counter), std::move(plan),
                                                     std::move(client_options), std::move(settings));
  } else {
    auto client = co_await xelis_rpc::connect_xelis_rpc(
        std::move(*url), choice.address, std::move(counter), false, std::move(client_options));
    if (!client) co_return std::move(client).error();
    co_return std::unique_ptr<MiningClient>(std::move(*client));
  }
}

Expected<capstash::CapstashRpcSettings> capstash_settings(const cli::CliOptions& options) {
  // The URL's credentials go back in only for the node's settings, which take
  // them from the URL text; every shown form of the URL goes without them.
  std::string url = options.resolved_url;
  constexpr std::string_view kRpc = "rpc://";
  if (options.rpc_url_user_info && url.starts_with(kRpc)) {
    url.insert(kRpc.size(), *options.rpc_url_user_info + "@");
  }
  return capstash::parse_capstash_rpc_settings(url, options.rpc_user, options.rpc_pass);
}

// The CapStash node client, plain or inside the node dev fee wrapper.
template <bool kWithDevfee>
asio::awaitable<ClientResult> capstash_rpc_client(const ClientChoice& choice,
                                                  const cli::CliOptions& options, JobNumber counter,
                                                  std::shared_ptr<PendingBlocks> pending) {
  // Built from `options` and not from `choice.endpoint`, which lacks the credentials kept apart in
  // `rpc_url_user_info`.
  auto settings = capstash_settings(options);
  if (!settings) co_return std::move(settings).error();
  capstash::CapstashClientOptions client_options;
  client_options.stats = node_stats_hooks();
  client_options.pending_blocks = std::move(pending);
  if constexpr (kWithDevfee) {
    DevfeePlan plan = *choice.plan;
    DevfeeSessionSettings devfee = node_devfee_settings(choice);
    co_return co_await start_capstash_rpc_with_devfee(std::move(*settings), choice.address,
                                                      std::move(counter), std::move(plan),
                                                      std::move(client_options), std::move(devfee));
  } else {
    co_return co_await capstash::start_capstash_rpc(
        std::move(*settings), choice.address, std::move(counter), false, std::move(client_options));
  }
}

// A node connector that also hands the clients it builds `pending`.
template <typename Connector>
DispatchHooks::Connect with_pending(Connector connector, std::shared_ptr<PendingBlocks> pending) {
  // This lambda is no coroutine: it copies `pending` into the connector's own parameter and
  // returns the awaitable, so the running connector does not read the closure. The capture is
  // copied and not moved out, which lets one hook serve many turns with the same store.
  return [connector, pending = std::move(pending)](
             const ClientChoice& choice, const cli::CliOptions& options, JobNumber counter) {
    return connector(choice, options, std::move(counter), pending);
  };
}

Status xelis_url_status(std::string_view url) {
  auto parsed = xelis_rpc::parse_xelis_rpc_url(url);
  if (!parsed) return std::move(parsed).error();
  return {};
}

// --- choice ---

std::string selected_algorithm_or_default() {
  return std::string(pow::selected_algorithm_name().get().value_or("memhash"));
}

// The plan when the dev fee applies, none when it does not.
Expected<std::optional<DevfeePlan>> active_plan(const DispatchHooks& hooks,
                                                std::string_view algorithm) {
  auto plan = hooks.plan_for(algorithm);
  if (!plan) return std::move(plan).error();
  // A missing plan and an inactive one both become an empty optional, so later code only asks
  // whether a plan is there. `!*plan` must come first, as it guards the `**plan` after it. A
  // failed lookup stays an error and is not taken for "no fee".
  if (!*plan || !is_devfee_active(**plan)) return std::optional<DevfeePlan>{};
  return std::move(*plan);
}

}  // namespace

std::string_view url_scheme(std::string_view resolved_url) {
  const auto end = resolved_url.find("://");
  return end == std::string_view::npos ? std::string_view{} : resolved_url.substr(0, end);
}

// Works on a copy and fills only empty members, so a caller can replace a single hook. `shutdown`
// and `pending_blocks` must be set before the call: the default connectors capture them here, and
// a later change to the returned struct does not reach them.
DispatchHooks DispatchHooks::with_defaults() const {
  DispatchHooks h = *this;
  if (!h.plan_for) h.plan_for = devfee_plan_for_algorithm;
  if (!h.selected_algorithm) h.selected_algorithm = selected_algorithm_or_default;
  if (!h.check_xelis_url) h.check_xelis_url = xelis_url_status;
  if (!h.check_capstash_settings) {
    h.check_capstash_settings = [](const cli::CliOptions& options) -> Status {
      auto settings = capstash_settings(options);
      if (!settings) return std::move(settings).error();
      return {};
    };
  }
  if (!h.connect_stratum) h.connect_stratum = stratum_plain;
  if (!h.connect_stratum_with_devfee) {
    // Unlike the closures of `with_pending`, this one is itself a coroutine and reads its capture
    // `shutdown` from the closure while it runs. The hook must therefore outlive the awaitable,
    // which `connect_mining_client` ensures by keeping `hooks` in its frame.
    h.connect_stratum_with_devfee = [shutdown = h.shutdown](
                                        const ClientChoice& choice, const cli::CliOptions& options,
                                        JobNumber counter) -> asio::awaitable<ClientResult> {
      DevfeeStratumSettings settings;
      settings.server = choice.endpoint;
      settings.address = choice.address;
      settings.devfee_addresses = choice.plan->devfee_addresses;
      settings.devfee_worker = choice.devfee_worker;
      settings.fee_exempt_domains = choice.plan->fee_exempt_domains;
      settings.devfee_pools = choice.plan->devfee_pools;
      settings.password = options.pass;
      settings.job_number = std::move(counter);
      settings.devfee_percent = choice.plan->devfee_percent;
      DevfeeEnvironment env;
      env.shutdown = shutdown;
      // The `client::` is needed: inside this member function the bare name would find the hook
      // `connect_stratum_with_devfee` and not the function.
      auto client =
          co_await client::connect_stratum_with_devfee(std::move(settings), std::move(env));
      if (!client) co_return std::move(client).error();
      co_return std::unique_ptr<MiningClient>(std::move(*client));
    };
  }
  const auto& pending = h.pending_blocks;
  if (!h.connect_grpc) h.connect_grpc = with_pending(grpc_plain, pending);
  if (!h.connect_grpc_with_devfee) {
    h.connect_grpc_with_devfee = with_pending(grpc_with_devfee, pending);
  }
  if (!h.connect_xelis_rpc) h.connect_xelis_rpc = with_pending(xelis_rpc_client<false>, pending);
  if (!h.connect_xelis_rpc_with_devfee) {
    h.connect_xelis_rpc_with_devfee = with_pending(xelis_rpc_client<true>, pending);
  }
  if (!h.connect_capstash_rpc) {
    h.connect_capstash_rpc = with_pending(capstash_rpc_client<false>, pending);
  }
  if (!h.connect_capstash_rpc_with_devfee) {
    h.connect_capstash_rpc_with_devfee = with_pending(capstash_rpc_client<true>, pending);
  }
  return h;
}

// Calls its hooks without testing them, and an empty `std::function` throws, so pass hooks that
// went through `with_defaults`. The checks run in the order scheme, algorithm, URL or settings,
// plan, and the first to fail is returned.
Expected<ClientChoice> choose_mining_client(const cli::CliOptions& options,
                                            const DispatchHooks& hooks) {
  const std::string_view url = options.resolved_url;
  const auto split = url.find("://");
  const std::string_view scheme = split == std::string_view::npos ? "grpc" : url.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? url : url.substr(split + 3);
  const std::string algorithm = hooks.selected_algorithm();

  ClientChoice choice;
  choice.algorithm = algorithm;
  choice.address = options.mining_address.value_or("");
  if (scheme == "grpc") {
    choice.kind = ClientKind::Grpc;
    choice.endpoint = fmt::format("http://{}", rest);
  } else if (scheme == "rpc") {
    // The algorithm decides first: a malformed URL or an unreadable table
    // must not hide that rpc:// serves only these two.
    choice.endpoint = std::string(url);
    if (algorithm == "xelishash") {
      choice.kind = ClientKind::XelisRpc;
      if (Status checked = hooks.check_xelis_url(url); !checked) return checked.error();
    } else if (algorithm == "capstash") {
      choice.kind = ClientKind::CapstashRpc;
      if (Status checked = hooks.check_capstash_settings(options); !checked) {
        return checked.error();
      }
    } else {
      return Error{
          "rpc:// direct-node mining is currently supported only for XelisHash or CapStash"};
    }
  } else if (scheme == "stratum+tcp") {
    choice.kind = ClientKind::Stratum;
    choice.endpoint = std::string(rest);
  } else {
    return make_error("Unsupported mining connection scheme '{}'", scheme);
  }

  // Looked up after the URL checks, so a plan error shows only for a connection that is otherwise
  // acceptable.
  auto plan = active_plan(hooks, algorithm);
  if (!plan) return std::move(plan).error();
  choice.plan = std::move(*plan);
  if (choice.plan && choice.kind == ClientKind::Stratum) {
    // A worker that is empty after `trim` counts as not given, so the plan's own worker is used.
    // For the node kinds, or without a plan, `devfee_worker` stays empty.
    const std::string_view worker = options.worker ? trim(*options.worker) : std::string_view{};
    choice.devfee_worker = worker.empty() ? choice.plan->devfee_worker : std::string(worker);
  }
  return choice;
}

asio::awaitable<ClientResult> connect_mining_client(const cli::CliOptions& options,
                                                    JobNumber template_counter,
                                                    DispatchHooks hooks) {
  // Must precede the choice, which calls the hooks unchecked. The filled copy stays in this
  // coroutine's frame, where `connect` points into it until the connector is done.
  hooks = hooks.with_defaults();
  auto choice = choose_mining_client(options, hooks);
  if (!choice) co_return std::move(choice).error();
  const bool devfee = choice->plan.has_value();
  const DispatchHooks::Connect* connect = nullptr;
  // Each kind sets `connect`. A new `ClientKind` needs its own case, because the pointer is
  // dereferenced below without a null test.
  switch (choice->kind) {
    case ClientKind::Stratum:
      connect = devfee ? &hooks.connect_stratum_with_devfee : &hooks.connect_stratum;
      break;
    case ClientKind::Grpc:
      connect = devfee ? &hooks.connect_grpc_with_devfee : &hooks.connect_grpc;
      break;
    case ClientKind::XelisRpc:
      connect = devfee ? &hooks.connect_xelis_rpc_with_devfee : &hooks.connect_xelis_rpc;
      break;
    case ClientKind::CapstashRpc:
      connect = devfee ? &hooks.connect_capstash_rpc_with_devfee : &hooks.connect_capstash_rpc;
      break;
  }
  co_return co_await (*connect)(*choice, options, std::move(template_counter));
}

asio::awaitable<ClientResult> connect_mining_client(const cli::CliOptions& options,
                                                    JobNumber template_counter) {
  // With default hooks `shutdown` and `pending_blocks` are null, so node clients keep no
  // unanswered blocks for a later session. `hooks` is a named variable for the reason given above
  // `node_devfee_settings`.
  DispatchHooks hooks;
  co_return co_await connect_mining_client(options, std::move(template_counter), std::move(hooks));
}

}  // namespace drovik::client
