/*
 * Chooses, finds, loads and finally unloads the GPU plug-ins of a run. The raw arguments and the
 * GPUs present give an algorithm and the wanted back ends; these become file names, which are
 * looked up beside the executable and otherwise handed to the resolver. Loading passes one command
 * definition through the plug-ins in turn, so each can extend what the previous one returned. The
 * manager holds libraries and objects together, and because the objects' code lives in the
 * libraries, objects must go first. Exceptions from the plug-in calls made here are caught and
 * turned into text.
 */
#include "plugins/plugin_host.h"

#include <unistd.h>

#include <array>
#include <exception>
#include <system_error>

#include "cli/address_rules.h"
#include "cli/option_set.h"
#include "cli/raw_args.h"
#include "common/text.h"
#include "log/console.h"
#include "log/log.h"
#include "platform/process.h"
#include "plugins/log_target.h"

namespace drovik::plugins {
namespace {

struct BaseNames {
  std::string_view algorithm;
  std::string_view cuda;
  std::string_view opencl;
};
// Keyed by algorithm name. The views point at literals, so those handed out by the lookup stay
// valid for the whole run.
constexpr std::array<BaseNames, 6> kBaseNames{{
    {"memhash", "vecnocuda", "vecnoopencl"},
    {"hoohash", "hoocuda", "hooopencl"},
    {"cryptix", "cryptixcuda", "cryptixopencl"},
    {"xelishash", "xeliscuda", "xelisopencl"},
    {"capstash", "capstashcuda", "capstashopencl"},
    {"pearl", "pearlcuda", "pearlopencl"},
}};

void warn_failed_load(const std::string& path, const Error& error) {
  log::log_line("WARN",
                fmt::format("Failed loading plugin {} (ignore if you do not intend to use): {}",
                            escape_control(path), log::error_text(error)),
                false);
}

// Opens a found plug-in; an in-memory image is loaded through its descriptor,
// which is closed afterwards either way.
Expected<platform::DynamicLibrary> open_plugin(const ResolvedPlugin& file) {
  if (file.image_fd >= 0) {
    // The loader needs a path, and this one names the open descriptor. Once loaded, the mapping no
    // longer depends on the descriptor, so it can be closed; the caller must not use the number
    // again.
    auto library = platform::DynamicLibrary::open(fmt::format("/proc/self/fd/{}", file.image_fd));
    ::close(file.image_fd);
    return library;
  }
  // A relative path would depend on the current folder or the loader's search path.
  if (!std::filesystem::path(file.path).is_absolute()) {
    return make_error("plug-in path {} is not absolute", file.path);
  }
  return platform::DynamicLibrary::open(file.path);
}

// The ABI version check, then "_plugin_create".
Expected<plugin_abi::PluginCreateFn> create_function(const platform::DynamicLibrary& library) {
  // The symbol is a variable, not a function: the first dereference takes the pointer out of the
  // result, the second reads the number in the library. It is compared before the create function
  // is even looked up, since calling across differing ABIs would misread the arguments.
  auto version = library.symbol_as<const std::uint32_t*>(plugin_abi::kAbiVersionSymbol);
  if (!version) return Error{"plug-in exports no ABI version"};
  if (**version != plugin_abi::kPluginAbiVersion) {
    return make_error("plug-in ABI version {} does not match {}", **version,
                      plugin_abi::kPluginAbiVersion);
  }
  auto create = library.symbol_as<plugin_abi::PluginCreateFn>(plugin_abi::kCreateSymbol);
  if (!create) return std::move(create).error();
  return *create;
}

}  // namespace

std::string plugin_exception_text() {
  try {
    // Rethrows the exception being handled to learn its type, so this may be called only from
    // inside a catch block; with no active exception, the bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return fmt::format("plug-in threw: {}", e.what());
  } catch (...) {
    return "plug-in threw an unknown exception";
  }
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::optional<std::string_view> plugin_base_name(std::string_view algorithm,
                                                 devices::GpuBackend backend) {
  for (const auto& names : kBaseNames) {
    if (names.algorithm == algorithm) {
      return backend == devices::GpuBackend::Cuda ? names.cuda : names.opencl;
    }
  }
  return std::nullopt;
}

std::string plugin_algorithm(std::span<const std::string> args) {
  // An explicit algorithm wins over one inferred from the address. It is not checked here; an
  // unknown name finds no base name later and so yields no plug-ins.
  if (auto algo = cli::given_option_value(args, "algo", 'a')) return *algo;
  if (auto user = cli::given_option_value(args, "user", 'u')) {
    if (auto inferred = cli::algorithm_from_address(*user)) return std::string(*inferred);
  }
  return "memhash";
}

WantedBackends wanted_backends(
    std::span<const std::string> args,
    const std::function<const std::vector<devices::GpuRecord>&()>& gpus) {
  // Returns before `gpus` is called, so asking for help, the version or the GPU list does not
  // query devices here.
  if (cli::args_have_option(args, {"help", "version", "list-gpus"}, U"hvV")) return {};
  bool nvidia = false, amd = false;
  for (const auto& gpu : gpus()) {
    nvidia |= gpu.vendor == devices::GpuVendor::Nvidia;
    amd |= gpu.vendor == devices::GpuVendor::Amd;
  }
  const bool cuda_disable = cli::args_have_option(args, {"cuda-disable"});
  const bool amd_disable = cli::args_have_option(args, {"opencl-amd-disable"});
  WantedBackends wanted;
  wanted.cuda = nvidia && !cuda_disable;
  // Disabling CUDA requests OpenCL even without an AMD card. With only an Nvidia card: no options
  // give CUDA alone, --cuda-disable gives OpenCL alone, and any OpenCL option gives both.
  wanted.opencl = !amd_disable && (amd || cuda_disable || cli::opencl_options_present(args));
  return wanted;
}

std::vector<WantedPlugin> wanted_plugins(std::string_view algorithm, WantedBackends wanted) {
  std::vector<WantedPlugin> out;
  // CUDA comes first, and this order carries through finding and loading. For "memhash" with both
  // wanted, the result is vecnocuda.so, then vecnoopencl.so.
  for (const auto backend : {devices::GpuBackend::Cuda, devices::GpuBackend::Opencl}) {
    if (!(backend == devices::GpuBackend::Cuda ? wanted.cuda : wanted.opencl)) continue;
    if (auto base = plugin_base_name(algorithm, backend)) {
      out.push_back({backend, std::string(*base) + ".so"});
    }
  }
  return out;
}

std::optional<std::filesystem::path> executable_folder() {
  auto exe = platform::executable_path();
  if (!exe || !exe->is_absolute()) return std::nullopt;
  return exe->parent_path();
}

std::vector<ResolvedPlugin> find_plugin_files(
    std::string_view algorithm, std::span<const WantedPlugin> wanted,
    const std::optional<std::filesystem::path>& exe_folder, const Resolver& resolve,
    const std::atomic<bool>* stop) {
  // A null `stop` means the search cannot be interrupted.
  const auto stopping = [stop] { return stop != nullptr && stop->load(); };
  std::vector<ResolvedPlugin> files;
  for (const auto& entry : wanted) {
    // Beside the executable only when its folder is known: a relative name
    // would load whatever lies in the current folder.
    if (exe_folder) {
      const auto candidate = *exe_folder / entry.file_name;
      std::error_code ec;
      // The error-code form does not throw for an unreadable path; it just reports no regular
      // file, and the resolver gets its turn.
      if (std::filesystem::is_regular_file(candidate, ec)) {
        files.push_back({candidate.string(), -1, entry.backend});
        continue;
      }
    }
    // Tested before the resolver, which may take long. Files found so far are still returned.
    if (stopping()) break;
    Expected<ResolvedPlugin> resolved = Error{""};
    try {
      resolved = resolve(algorithm, entry.backend, entry.file_name);
    } catch (...) {
      resolved = Error{plugin_exception_text()};
    }
    // A failure during a stop is taken as its consequence and not warned about.
    if (!resolved && stopping()) break;
    if (!resolved) {
      log::log_line(
          "WARN",
          fmt::format("Could not load or download plugin {} for {}: {}", entry.file_name,
                      escape_control(algorithm), escape_control(resolved.error().message)),
          false);
      continue;
    }
    files.push_back(std::move(*resolved));
    // The wanted back end overrides whatever the resolver filled in.
    files.back().backend = entry.backend;
  }
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  log::debug(kLogTarget, "Detected plugins: {}", debug_list(paths));
  return files;
}

LoadedPlugins load_plugins(std::vector<ResolvedPlugin> files, cli::Command definition) {
  LoadedPlugins out;
  plugin_abi::PluginDefinition current{std::move(definition), std::nullopt};
  for (auto& file : files) {
    const std::string& shown = file.path;
    auto library = open_plugin(file);
    if (!library) {
      if (!current.error) warn_failed_load(shown, library.error());
      continue;
    }
    // Stored before any plug-in code is called, so the library outlives the object it creates. It
    // stays in the manager even if creation fails.
    out.manager.libraries.push_back(std::move(*library));
    auto create = create_function(out.manager.libraries.back());
    if (!create) {
      if (!current.error) warn_failed_load(shown, create.error());
      continue;
    }
    // The definition is moved into the plug-in; a copy stands in if it throws.
    const plugin_abi::PluginDefinition before = current;
    plugin_abi::PluginCreateResult result;
    std::optional<std::string> failure;
    try {
      (*create)(result, std::move(current));
      // The definition is taken back even when no object was made, because the plug-in received it
      // by move and may have recorded an error in it.
      current = std::move(result.definition);
      if (result.plugin) {
        out.manager.plugins.push_back(std::move(result.plugin));
        // Grows together with the plug-in list, so the same index describes the same plug-in.
        out.manager.plugin_backends.push_back(file.backend);
      } else {
        failure = result.error.value_or("plug-in created no object");
      }
    } catch (...) {
      current = before;
      failure = plugin_exception_text();
    }
    // The first definition error therefore survives later plug-ins and reaches the final status;
    // while it stands, load failures are not warned about separately.
    if (before.error) current = before;  // an error-carrying definition stays as it was
    if (failure && !current.error) warn_failed_load(shown, Error{*failure});
  }
  if (current.error) out.definition_status = Error{*current.error};
  out.manager.definition = std::move(current.command);
  return out;
}

LoadedPlugins load_startup_plugins(std::span<const std::string> args, const Resolver& resolve) {
  // Works on raw arguments because the full definition exists only after the plug-ins have added
  // to it.
  const std::string algorithm = plugin_algorithm(args);
  const auto wanted = wanted_plugins(algorithm, wanted_backends(args));
  auto files = find_plugin_files(algorithm, wanted, executable_folder(), resolve);
  return load_plugins(std::move(files), cli::define_cli_options(cli::Command("drovik")));
}

std::vector<miner::GpuEntry> gpu_specs_for_turn(PluginManager& manager) {
  using Entries = std::vector<plugin_abi::Owned<plugin_abi::GpuWorkerSpec>>;
  auto enabled_entries = [](plugin_abi::MiningPlugin& plugin) -> Entries {
    try {
      if (!plugin.is_enabled()) return {};
      return plugin.workers();
    } catch (...) {
      log::warn(kLogTarget, "GPU plug-in failed to list its workers: {}",
                escape_control(plugin_exception_text()));
      return {};
    }
  };
  bool any = false;
  // A first pass that only asks whether an enabled plug-in offers entries; its lists are discarded
  // and the second pass requests them again.
  for (auto& plugin : manager.plugins) {
    if (!enabled_entries(*plugin).empty()) {
      any = true;
      break;
    }
  }
  std::vector<miner::GpuEntry> entries;
  if (!any) return entries;
  for (std::size_t i = 0; i < manager.plugins.size(); ++i) {
    // Should the back-end list be shorter than the plug-in list, the kind is left unknown instead
    // of reading past the end.
    const std::optional<devices::GpuBackend> backend =
        i < manager.plugin_backends.size() ? manager.plugin_backends[i] : std::nullopt;
    for (auto& entry : enabled_entries(*manager.plugins[i])) {
      if (!entry) continue;
      // Ownership moves from the plug-in's handle to a shared pointer with the matching release
      // function, not plain delete. Such entries must be gone before the library is unloaded.
      entries.push_back({std::shared_ptr<plugin_abi::GpuWorkerSpec>(
                             entry.release(), plugin_abi::Release<plugin_abi::GpuWorkerSpec>{}),
                         backend});
    }
  }
  return entries;
}

void drop_plugin_manager(PluginManager manager, bool keep_libraries_loaded) {
  // Objects, then libraries, each in load order (clear() leaves the order to
  // the library).
  for (auto& plugin : manager.plugins) plugin.reset();
  // The matches and definition are dropped before the libraries too, as plug-in code took part in
  // building the definition.
  manager.plugins.clear();
  manager.plugin_matches.reset();
  manager.definition.reset();
  if (keep_libraries_loaded) {
    // A thread left behind may still be inside plug-in code: never unload.
    static auto& kept = *new std::vector<platform::DynamicLibrary>;
    for (auto& library : manager.libraries) kept.push_back(std::move(library));
    return;
  }
  for (auto& library : manager.libraries) {
    // The local takes over the library and closes it at the end of each pass, which fixes the
    // order.
    const platform::DynamicLibrary closing = std::move(library);
  }
  manager.libraries.clear();
}

}  // namespace drovik::plugins
