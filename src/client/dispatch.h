// Session dispatch: the one `MiningClient` of a turn of the client loop, chosen
// by the server URL's scheme and the selected algorithm.
//
// `choose_mining_client` is the pure rule (scheme, algorithm, plan); the
// connectors of `DispatchHooks` build the chosen client. Both log nothing:
// every failure is an error value.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "client/devfee.h"
#include "client/mining_client.h"
#include "client/pending_blocks.h"
#include "common/shutdown.h"
#include "common/status.h"

namespace drovik::client {

using JobNumber = std::shared_ptr<std::atomic<std::uint16_t>>;
using ClientResult = Expected<std::unique_ptr<MiningClient>>;

enum class ClientKind { Stratum, Grpc, XelisRpc, CapstashRpc };

// What the rule decided for one turn.
struct ClientChoice {
  ClientKind kind = ClientKind::Stratum;
  // Stratum: the server text after the scheme; gRPC: "http://..."; the node
  // RPC kinds: the whole URL.
  std::string endpoint;
  std::string algorithm;           // the selected algorithm's name
  std::string address;             // the mining address, "" when none
  std::optional<DevfeePlan> plan;  // present exactly when the dev fee applies
  std::string devfee_worker;       // stratum with the dev fee: the worker to pass
};

struct DispatchHooks {
  using Connect = std::function<boost::asio::awaitable<ClientResult>(
      const ClientChoice&, const cli::CliOptions&, JobNumber)>;

  // Empty members take the production defaults.
  std::function<Expected<std::optional<DevfeePlan>>(std::string_view)> plan_for;
  std::function<std::string()> selected_algorithm;  // "memhash" when none was set
  // Checks an rpc:// URL before the plan is looked up.
  std::function<Status(std::string_view)> check_xelis_url;
  std::function<Status(const cli::CliOptions&)> check_capstash_settings;
  Connect connect_stratum;
  Connect connect_stratum_with_devfee;
  Connect connect_grpc;
  Connect connect_grpc_with_devfee;
  Connect connect_xelis_rpc;
  Connect connect_xelis_rpc_with_devfee;
  Connect connect_capstash_rpc;
  Connect connect_capstash_rpc_with_devfee;
  // Given to clients that may have to end the run (no workable standby).
  std::shared_ptr<ShutdownSignal> shutdown;
  // Given to every node client the default connectors build: blocks whose
  // submission got no answer, kept for a later session of the node. Null:
  // none are kept.
  std::shared_ptr<PendingBlocks> pending_blocks;

  DispatchHooks with_defaults() const;
};

// The scheme rule: exact, case-sensitive; no "://" is gRPC; "rpc" checks the
// algorithm before the URL or the plan.
Expected<ClientChoice> choose_mining_client(const cli::CliOptions& options,
                                            const DispatchHooks& hooks);

// Builds and connects the client for `options` (completed). Every client it
// builds shares `template_counter`.
boost::asio::awaitable<ClientResult> connect_mining_client(const cli::CliOptions& options,
                                                           JobNumber template_counter,
                                                           DispatchHooks hooks);
boost::asio::awaitable<ClientResult> connect_mining_client(const cli::CliOptions& options,
                                                           JobNumber template_counter);

// The scheme of a resolved server URL: the text before its first "://", or
// empty when there is none.
std::string_view url_scheme(std::string_view resolved_url);

}  // namespace drovik::client
