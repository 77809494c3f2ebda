// The GPU back-end plug-in host: which back ends a run wants, where their
// libraries are, loading them so each adds its options to the command-line
// definition, the GPU worker entries of each connection, and the teardown.
//
// Everything here runs on start-up's task or the client loop's task, one call
// after another; nothing is thread-safe by itself. Every call into plug-in
// code is wrapped so that an exception becomes an error of that call. Only
// absolute paths are ever handed to the dynamic loader.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "common/status.h"
#include "devices/gpu_backend.h"
#include "devices/inventory.h"
#include "miner/gpu_entry.h"
#include "platform/dynamic_library.h"
#include "plugin_abi/plugin_abi.h"
#include "plugins/assets/runtime_plugin.h"

namespace drovik::plugins {

// Inside a catch block: the caught exception as an error text ("plug-in
// threw: ...").
std::string plugin_exception_text();

// Texts in debug form: ["a", "b"].
std::string debug_list(std::span<const std::string> items);

// The base name of an algorithm's plug-in ("vecnocuda"); nullopt for any
// algorithm text that has none (names are exact, case-sensitive).
std::optional<std::string_view> plugin_base_name(std::string_view algorithm,
                                                 devices::GpuBackend backend);

// The algorithm whose plug-ins a run loads, from a raw look at the arguments:
// --algo/-a as given (an attached "-aNAME" too), else the one the --user/-u
// address names, else "memhash".
std::string plugin_algorithm(std::span<const std::string> args);

struct WantedBackends {
  bool cuda = false;
  bool opencl = false;
  friend bool operator==(const WantedBackends&, const WantedBackends&) = default;
};

// Help, version and --list-gpus want nothing and do not ask `gpus`.
WantedBackends wanted_backends(
    std::span<const std::string> args,
    const std::function<const std::vector<devices::GpuRecord>&()>& gpus = devices::mining_gpus);

// The wanted (back end, "<base>.so") entries, CUDA first.
struct WantedPlugin {
  devices::GpuBackend backend;
  std::string file_name;
};
std::vector<WantedPlugin> wanted_plugins(std::string_view algorithm, WantedBackends wanted);

using Resolver = PluginResolver;

// The folder of the running executable; nullopt when it cannot be known.
std::optional<std::filesystem::path> executable_folder();

// Each wanted file: a regular file of that name in `exe_folder` (skipped when
// the folder is unknown), else what `resolve` gives. A resolver failure writes
// the WARN line "Could not load or download plugin {file} for {algorithm}:
// {error}" to standard output and leaves that back end out. Once `stop`
// holds (a stop request), no more is resolved, and a failure is no line.
std::vector<ResolvedPlugin> find_plugin_files(
    std::string_view algorithm, std::span<const WantedPlugin> wanted,
    const std::optional<std::filesystem::path>& exe_folder,
    const Resolver& resolve = resolve_runtime_plugin, const std::atomic<bool>* stop = nullptr);

// The loaded back ends. Members are destroyed in the safe order: plug-in
// objects, then the parsed plug-in arguments and the definition (their value
// checks may be plug-in code), then the libraries.
struct PluginManager {
  PluginManager() = default;
  PluginManager(PluginManager&&) = default;
  PluginManager& operator=(PluginManager&&) = delete;

  std::vector<platform::DynamicLibrary> libraries;  // every library that loaded, in load order
  std::optional<cli::Command> definition;           // the final command-line definition
  std::optional<cli::Matches> plugin_matches;       // the parse of the plug-in arguments
  std::vector<plugin_abi::Owned<plugin_abi::MiningPlugin>> plugins;  // in load order
  // The back end each of `plugins` was loaded as, when known; may be shorter.
  std::vector<std::optional<devices::GpuBackend>> plugin_backends;
};

struct LoadedPlugins {
  PluginManager manager;
  // An error when a plug-in handed back an error in place of the definition;
  // start-up ends with it.
  Status definition_status;
};

// Loads each file in order and hands `definition` from plug-in to plug-in.
// A library that fails to load, lacks a matching ABI version or
// "_plugin_create", or creates no plug-in costs the WARN line "Failed loading
// plugin {path} (ignore if you do not intend to use): {quoted reason}" on
// standard output; a library that loaded stays loaded until teardown.
LoadedPlugins load_plugins(std::vector<ResolvedPlugin> files, cli::Command definition);

// Start-up's whole loading step for `args`: algorithm, wanted back ends,
// files beside the executable or resolved, loading with the program's
// definition.
LoadedPlugins load_startup_plugins(std::span<const std::string> args,
                                   const Resolver& resolve = resolve_runtime_plugin);

// The GPU worker entries of one connection: every entry of every enabled plug-in,
// in load order; empty when no enabled plug-in offers one.
std::vector<miner::GpuEntry> gpu_specs_for_turn(PluginManager& manager);

// Releases the objects, then the plug-in arguments and definition, then the
// libraries. With `keep_libraries_loaded` (a worker thread was left behind
// and may still run plug-in code) the libraries are never unloaded.
void drop_plugin_manager(PluginManager manager, bool keep_libraries_loaded);

}  // namespace drovik::plugins
