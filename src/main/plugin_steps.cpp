#include "main/plugin_steps.h"

#include <algorithm>

#include "devices/autotune.h"
#include "miner/gpu_worker.h"
#include "plugins/plugin_args.h"

namespace drovik::startup {

Expected<LoadedPlugins> load_plugins(std::span<const std::string> args, cli::Command definition,
                                     std::shared_ptr<const std::atomic<bool>> stop) {
  const std::string algorithm = plugins::plugin_algorithm(args);
  const plugins::WantedBackends wanted = plugins::wanted_backends(args);
  const auto wanted_files = plugins::wanted_plugins(algorithm, wanted);
  auto files = plugins::find_plugin_files(algorithm, wanted_files, plugins::executable_folder(),
                                          plugins::runtime_plugin_resolver(stop), stop.get());

  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  auto result = plugins::load_plugins(std::move(files), std::move(definition));
  if (!result.definition_status) {
    plugins::drop_plugin_manager(std::move(result.manager), false);
    return std::move(result.definition_status).error();
  }
  return LoadedPlugins{PluginHost{std::move(result.manager)}, wanted.cuda, wanted.opencl,
                       std::move(paths)};
}

std::uint64_t plugin_argument_step(const cli::CliOptions& options,
                                   std::span<const std::string> args, PluginHost& host) {
  return plugins::apply_plugin_options_or_exit(host.manager, options, args);
}

std::vector<miner::GpuEntry> gpu_worker_specs(PluginHost& host) {
  return plugins::gpu_specs_for_turn(host.manager);
}

miner::GpuWorkerBody gpu_worker_body() {
  return miner::gpu_worker_thread;
}

void drop_plugin_host(PluginHost host) {
  plugins::drop_plugin_manager(std::move(host.manager), miner::threads_left_behind() > 0);
}

Expected<std::vector<log::StartupNote>> prepare_autotune_state(const cli::CliOptions& options) {
  std::vector<log::StartupNote> notes;
  if (Status prepared =
          devices::prepare_autotune_state(options.reset_autotune, options.algo, notes);
      !prepared)
    return std::move(prepared).error();
  return notes;
}

}  // namespace drovik::startup
