// Stand-ins: no plug-in, no autotune cache, no dev fee table in this build.
#include "main/plugin_steps.h"

#include <algorithm>

namespace drovik::startup {

Expected<LoadedPlugins> load_plugins(std::span<const std::string> args, cli::Command definition) {
  (void)args;
  LoadedPlugins loaded;
  loaded.definition = std::move(definition);
  return loaded;
}

std::uint64_t plugin_argument_step(const cli::CliOptions& options,
                                   std::span<const std::string> args,
                                   const cli::Command& definition, PluginHost& host) {
  (void)options;
  (void)args;
  (void)definition;
  (void)host;
  return 0;
}

std::vector<std::shared_ptr<miner::GpuWorkerSpec>> gpu_worker_specs(PluginHost& host) {
  (void)host;
  return {};
}

miner::GpuWorkerBody gpu_worker_body() {
  return {};
}

void drop_plugin_host(PluginHost host) {
  (void)host;
}

Expected<std::vector<cli::StartupNote>> prepare_autotune_state(const cli::CliOptions& options) {
  (void)options;
  return std::vector<cli::StartupNote>{};
}

Expected<std::optional<DevfeePlan>> devfee_plan_for_algorithm(std::string_view algorithm) {
  (void)algorithm;
  return std::optional<DevfeePlan>{};
}

bool is_devfee_active(const DevfeePlan& plan) {
  const bool address = std::any_of(
      plan.devfee_addresses.begin(), plan.devfee_addresses.end(),
      [](const std::string& a) { return a.size() > 4 && a.find(':') != std::string::npos; });
  return plan.devfee_percent > 0.0f && address && !plan.devfee_worker.empty();
}

}  // namespace drovik::startup
