// The start-up steps that belong to other subsystems (GPU plug-in host,
// autotune cache, dev fee), each one small function with plain values in and
// out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/options.h"
#include "client/devfee.h"
#include "common/status.h"
#include "log/startup_note.h"
#include "miner/miner.h"
#include "plugins/plugin_host.h"

namespace drovik::startup {

// The loaded GPU back-end plug-ins and their libraries, kept for the run.
struct PluginHost {
  plugins::PluginManager manager;
};

struct LoadedPlugins {
  PluginHost host;  // its manager holds the definition with the plug-ins' options
  bool cuda_chosen = false;
  bool opencl_chosen = false;
  std::vector<std::string> plugin_files;  // chosen for loading, in order
};

// Discovers and loads the plug-ins the arguments and the GPUs call for, each
// extending `definition`. An error: a plug-in handed back an error in place
// of the definition. Once `stop` holds (a stop request), a download or
// manifest read under way ends within about a second and nothing more is
// looked up.
Expected<LoadedPlugins> load_plugins(std::span<const std::string> args, cli::Command definition,
                                     std::shared_ptr<const std::atomic<bool>> stop = {});

// Builds the plug-ins' argument list and environment, parses it with the
// host's definition and lets every plug-in read it; returns the GPU worker
// count the enabled plug-ins offer. A refused list ends the process with 2.
std::uint64_t plugin_argument_step(const cli::CliOptions& options,
                                   std::span<const std::string> args, PluginHost& host);

// A fresh list of GPU worker entries of the enabled plug-ins, for one turn.
std::vector<miner::GpuEntry> gpu_worker_specs(PluginHost& host);

// The body of one GPU worker thread; empty when no plug-in can be loaded.
miner::GpuWorkerBody gpu_worker_body();

// Drops every plug-in object, then the definition and parsed plug-in
// arguments, then unloads every library, in load order; the libraries stay
// loaded when a worker thread was left behind and may still run their code.
void drop_plugin_host(PluginHost host);

// Resets the autotune state when asked and checks the autotune cache; the
// notes go into the banner. An error: the reset failed.
Expected<std::vector<log::StartupNote>> prepare_autotune_state(const cli::CliOptions& options);

// The dev fee plan of the built-in table (client/devfee.h).
using client::devfee_plan_for_algorithm;
using client::DevfeePlan;
using client::is_devfee_active;

}  // namespace drovik::startup
