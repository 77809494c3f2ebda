// What the GPU back ends are told once the settings are complete: the
// plug-in argument list built from the options, the CUDA clock and power
// variables, DROVIK_PLUGIN_ARGS, the parse of the argument list with the final
// definition, each plug-in's option processing and the GPU worker count.
//
// Runs on start-up's task before any worker thread or client exists (it
// changes the process environment).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/status.h"
#include "plugins/plugin_host.h"

namespace drovik::plugins {

inline constexpr const char* kPluginArgsVariable = "DROVIK_PLUGIN_ARGS";
inline constexpr const char* kCoreClocksVariable = "DROVIK_CUDA_LOCK_CORE_CLOCKS";
inline constexpr const char* kMemClocksVariable = "DROVIK_CUDA_LOCK_MEM_CLOCKS";
inline constexpr const char* kPowerLimitsVariable = "DROVIK_CUDA_POWER_LIMITS";

// "drovik" then the back ends' options from `options`; `process_args` (as the
// process got them) decide whether the OpenCL options are written.
std::vector<std::string> build_plugin_args(const cli::CliOptions& options,
                                           std::span<const std::string> process_args);

// The value of a per-GPU list variable: the list as written on the command
// line (empty positions kept), or nullopt (remove the variable) when absent
// or no position holds a value other than 0.
std::optional<std::string> per_device_env_value(const std::optional<cli::PerDeviceList>& list);

// The items joined with the unit separator (0x1F).
std::string join_plugin_args(std::span<const std::string> args);

// Each plug-in processes the parsed arguments (a refusal costs the WARN line
// "Failed processing options for {name} (ignore if you do not intend to use):
// {quoted error}" on standard output); then the sum of the enabled plug-ins'
// entry counts.
std::uint64_t process_plugin_options(PluginManager& manager, const cli::Matches& plugin_args);

// The whole step: arguments, variables, parse (kept in `manager`), option
// processing. Returns the GPU worker count; an error, already logged at
// ERROR, when a variable cannot be set or the parser refuses the arguments
// ("Internal CLI rewrite failed before plugin initialization: {}"); start-up
// then exits with code 2.
Expected<std::uint64_t> apply_plugin_options(PluginManager& manager, const cli::CliOptions& options,
                                             std::span<const std::string> process_args);

// `apply_plugin_options` for start-up: on its error the process ends with
// exit code 2 (output flushed).
std::uint64_t apply_plugin_options_or_exit(PluginManager& manager, const cli::CliOptions& options,
                                           std::span<const std::string> process_args);

}  // namespace drovik::plugins
