/*
 * Turns the completed options into what the GPU plug-ins receive: an argument list, environment
 * variables and a parsed form of that same list. The variables are set first, then the list is
 * parsed with the definition kept in the manager, and last the plug-ins process the matches and
 * their workers are counted. A plug-in that refuses its options or throws costs only a log line,
 * while a variable that cannot be set or a list that does not parse stops the whole step.
 */
#include "plugins/plugin_args.h"

#include <charconv>
#include <exception>

#include "cli/raw_args.h"
#include "common/text.h"
#include "log/console.h"
#include "log/log.h"
#include "platform/process.h"
#include "plugins/log_target.h"

namespace drovik::plugins {
namespace {

template <typename T>
std::string join_numbers(const std::vector<T>& values) {
  // {4,8} becomes "4,8", and an empty vector gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// The shortest text that reads back as the same float, never with an exponent.
std::string float_text(float value) {
  char buffer[64];
  // Fixed notation turns 0.05f into "0.05" and 1e10f into "10000000000"; the buffer has room for
  // the longest finite float written this way.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

Status set_or_remove(const char* name, const std::optional<cli::PerDeviceList>& list) {
  // Removing the variable matters as much as setting it: a value inherited from the parent process
  // would otherwise still be there for the plug-ins.
  const auto value = per_device_env_value(list);
  auto done = value ? platform::set_env(name, *value) : platform::unset_env(name);
  if (!done) return done.error().context(fmt::format("setting {}", name));
  return {};
}

}  // namespace

std::vector<std::string> build_plugin_args(const cli::CliOptions& o,
                                           std::span<const std::string> process_args) {
  // The first item takes the place of the program name, which the command-line parser expects
  // ahead of the options.
  std::vector<std::string> a{"drovik"};
  auto add = [&](std::string option, std::optional<std::string> value = std::nullopt) {
    a.push_back(std::move(option));
    if (value) a.push_back(std::move(*value));
  };
  // An absent list is written as "0" here, whereas the matching environment variable is removed.
  auto list_or_zero = [](const std::optional<cli::PerDeviceList>& list) {
    return list ? cli::join_per_device_list(*list) : std::string("0");
  };
  if (o.list_gpus) add("--list-gpus");
  if (o.algo) add("--algo", *o.algo);
  if (o.devices) add("--devices", *o.devices);
  if (o.user) add("--user", *o.user);
  if (o.cuda_disable) {
    add("--cuda-disable");
  } else {
    add("--cuda-workload", join_numbers(o.cuda_workload));
    if (o.cuda_device) add("--cuda-device", join_numbers(*o.cuda_device));
    add("--cuda-lock-core-clocks", list_or_zero(o.cuda_lock_core_clocks));
    add("--cuda-lock-mem-clocks", list_or_zero(o.cuda_lock_mem_clocks));
    add("--cuda-power-limits", list_or_zero(o.cuda_power_limits));
    if (o.cuda_no_blocking_sync) add("--cuda-no-blocking-sync");
    add("--prl-cpu-cooldown", float_text(o.prl_cpu_cooldown));
    if (o.cuda_workload_absolute) add("--cuda-workload-absolute");
    add("--cuda-nonce-gen", o.cuda_nonce_gen);
  }
  // The OpenCL workload has a value even if the user gave none, so the raw arguments are searched
  // for an OpenCL option instead. With CUDA disabled the options are written regardless, unless
  // AMD OpenCL is disabled too.
  if (!o.opencl_amd_disable && (o.cuda_disable || cli::opencl_options_present(process_args))) {
    add("--opencl-workload", std::to_string(o.opencl_workload));
    if (o.opencl_device) add("--opencl-device", join_numbers(*o.opencl_device));
    if (o.opencl_platform) add("--opencl-platform", std::to_string(*o.opencl_platform));
    if (o.opencl_no_amd_binary) add("--opencl-no-amd-binary");
    if (o.opencl_workload_absolute) add("--opencl-workload-absolute");
    add("--opencl-nonce-gen", o.opencl_nonce_gen);
  }
  if (o.opencl_amd_disable) add("--opencl-amd-disable");
  return a;
}

std::optional<std::string> per_device_env_value(const std::optional<cli::PerDeviceList>& list) {
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    // One nonzero position is enough to keep the whole list, zeros and gaps included, so that
    // values stay at their GPU's position. A list of 0, empty, 0 yields nullopt.
    if (entry && *entry != 0) return cli::join_per_device_list(*list);
  }
  return std::nullopt;
}

std::string join_plugin_args(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Values such as "4,8" contain commas themselves, so a comma could not mark where one item
    // ends.
    if (i > 0) out += '\x1f';
    out += args[i];
  }
  return out;
}

std::uint64_t process_plugin_options(PluginManager& manager, const cli::Matches& plugin_args) {
  for (auto& plugin : manager.plugins) {
    plugin_abi::ErrorText refused;
    try {
      refused = plugin->process_options(plugin_args);
    } catch (...) {
      // The text must be fetched inside the handler, because it is read from the exception being
      // handled.
      refused = plugin_exception_text();
    }
    if (!refused) continue;
    // The name also comes from plug-in code and may throw, in which case the warning shows "?".
    std::string name(1, '?');
    try {
      name = escape_control(plugin->name(), 256);
    } catch (...) {
    }
    log::log_line(
        "WARN",
        fmt::format("Failed processing options for {} (ignore if you do not intend to use): {}",
                    name, log::error_text(Error{*refused})),
        false);
  }
  // Counting starts only after all plug-ins have seen their options. One that refused them is
  // still asked and counts if it reports itself enabled.
  std::uint64_t count = 0;
  for (auto& plugin : manager.plugins) {
    try {
      if (plugin->is_enabled()) count += plugin->workers().size();
    } catch (...) {
      log::warn(kLogTarget, "GPU plug-in failed to list its workers: {}",
                escape_control(plugin_exception_text()));
    }
  }
  return count;
}

Expected<std::uint64_t> apply_plugin_options(PluginManager& manager, const cli::CliOptions& options,
                                             std::span<const std::string> process_args) {
  const auto args = build_plugin_args(options, process_args);
  // Each later step runs only while the earlier ones succeeded, so the first failure is the one
  // reported; variables already changed are not put back.
  Status set = set_or_remove(kCoreClocksVariable, options.cuda_lock_core_clocks);
  if (set) set = set_or_remove(kMemClocksVariable, options.cuda_lock_mem_clocks);
  if (set) set = set_or_remove(kPowerLimitsVariable, options.cuda_power_limits);
  if (set) {
    if (auto joined = platform::set_env(kPluginArgsVariable, join_plugin_args(args)); !joined) {
      set = joined.error().context(fmt::format("setting {}", kPluginArgsVariable));
    }
  }
  if (!set) {
    log::error(kLogTarget, "{}", set.error().message);
    return set.error();
  }
  log::debug(kLogTarget, "PluginManager: plugin args {}", debug_list(args));

  // Without a definition from loading, a bare command stands in.
  const cli::Command definition = manager.definition ? *manager.definition : cli::Command("drovik");
  auto parsed = cli::parse_command_line(definition, args);
  if (auto* refused = std::get_if<cli::ParseExit>(&parsed)) {
    // A parser exit may carry only its printable text and no message, so the text is the fallback.
    const std::string& cause = refused->message.empty() ? refused->text : refused->message;
    log::error(kLogTarget, "Internal CLI rewrite failed before plugin initialization: {}", cause);
    return make_error("Internal CLI rewrite failed before plugin initialization: {}", cause);
  }
  // The matches are stored in the manager before use, so they outlive this call.
  manager.plugin_matches = std::get<cli::Matches>(std::move(parsed));
  return process_plugin_options(manager, *manager.plugin_matches);
}

std::uint64_t apply_plugin_options_or_exit(PluginManager& manager, const cli::CliOptions& options,
                                           std::span<const std::string> process_args) {
  auto count = apply_plugin_options(manager, options, process_args);
  // Only an error ends the process; a count of 0 is a valid result and is returned.
  if (!count) platform::exit_process(2);
  return *count;
}

}  // namespace drovik::plugins
