/*
 * Logs the start-up banner in two halves, then settles what a run without GPU workers does. The
 * caller fills in the fee plan between the halves, so the head must not depend on it. Both halves
 * read the options through a pointer that must be set, and their lines go through the logging
 * facade, so nothing shows until a logger is installed.
 */
#include "main/banner.h"

#include <fmt/format.h>

#include "build_settings/build_settings.h"
#include "cli/address_rules.h"
#include "client/dispatch.h"
#include "common/text.h"
#include "common/version.h"
#include "log/log.h"
#include "main/log_target.h"

namespace drovik::startup {
namespace {

const std::string kRule(81, '=');

void note_line(const log::StartupNote& note) {
  // The note goes in as a value, not as the format, so braces in its text are printed as they are.
  log::emit(note.level, kLogTarget, " {}", note.message);
}

const char* yes_no(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string format_percent(float percent) {
  std::string text = fmt::format("{:.2f}", static_cast<double>(percent));
  // 1.50 becomes "1.5%" and 2.00 becomes "2%". For 10.00 the loop stops at the point, so the zero
  // of the 10 survives. A text without a point is left alone.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + "%";
}

float devfee_percent_for_url(const DevfeePlan& plan, std::string_view resolved_url) {
  // With a fee of 1.0 and a solo fee of 0.5, a "stratum+tcp" URL gives 1.0 and any other scheme
  // 0.5. A solo fee of 0 falls back to 1.0.
  if (client::url_scheme(resolved_url) == "stratum+tcp") return plan.devfee_percent;
  return plan.devfee_solo_percent > 0.0f ? plan.devfee_solo_percent : plan.devfee_percent;
}

std::string list_notation(const std::vector<std::string>& items) {
  // An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

void print_banner_head(const BannerInputs& in) {
  const cli::CliOptions& o = *in.options;
  log::info(kLogTarget, "{}", kRule);
  log::info(kLogTarget, "                 drovik GPU-Miner {}", kProgramVersion);
  log::info(kLogTarget, "                 {}", build_settings::kWebAddress);
  log::info(kLogTarget, " Mining for: {}", o.mining_address.value_or(""));
  // A node URL may carry the RPC password.
  log::info(kLogTarget, " Pool/Node: {}", hide_url_credentials(o.resolved_url));
  for (const auto& note : in.autotune_notes) note_line(note);
  log::info(kLogTarget, " Algorithm: {}", in.algorithm);
}

void print_banner_tail(const BannerInputs& in) {
  const cli::CliOptions& o = *in.options;
  // A back end counts as enabled only when it was chosen and the options do not disable it.
  const bool cuda = in.cuda_chosen && !o.cuda_disable;
  const bool opencl = in.opencl_chosen && !o.opencl_amd_disable;
  // The line is left out when no plan is set or the plan is not active.
  if (in.devfee && is_devfee_active(*in.devfee)) {
    log::info(kLogTarget, " Devfee: {}",
              format_percent(devfee_percent_for_url(*in.devfee, o.resolved_url)));
  }
  log::info(kLogTarget, " GPU Mining: {}", cuda || opencl ? "Enabled" : "Disabled");
  log::info(kLogTarget, " CUDA Enabled: {}", yes_no(cuda));
  log::info(kLogTarget, " OpenCL Enabled: {}", yes_no(opencl));
  // Trimming only tests for a blank label; the label itself is printed untrimmed.
  if (in.algorithm == "capstash" && o.worker && !cli::trim_white_space(*o.worker).empty()) {
    log::info(kLogTarget, " Worker label: {}", *o.worker);
  }
  if (in.api.enabled) {
    log::info(kLogTarget, " HTTP API: Enabled on {}:{}", in.api.bind, in.api.port);
  } else {
    log::info(kLogTarget, " HTTP API: Disabled");
  }
  log::info(kLogTarget, " Auto-update Enabled: {}", yes_no(o.enable_autoupdate));
  for (const auto& note : in.settings_notes) note_line(note);
  for (const auto& flag : in.unknown_flags) {
    log::warn(kLogTarget, " Ignoring unknown flag \"{}\"", escape_control(flag));
  }
  // The sync mode is shown only when CUDA is in use, as it says nothing otherwise.
  if (cuda) {
    log::info(kLogTarget, " CUDA sync mode: {}",
              o.cuda_no_blocking_sync ? "active polling" : "blocking");
  }
  log::info(kLogTarget, " GPU worker count: {}", in.gpu_worker_count);
  log::info(kLogTarget, "{}", kRule);
  log::info(kLogTarget, "Plugins found {} workers", in.gpu_worker_count);
}

GpuRule apply_gpu_worker_rule(const BannerInputs& in,
                              const std::vector<std::string>& plugin_files) {
  // With no workers, "capstash" gives CpuFallback; any other algorithm logs the settings and
  // plug-in files that may explain it and gives NoWorkers. The function only reports the choice,
  // and ending the process is left to the caller.
  if (in.gpu_worker_count > 0) return GpuRule::Continue;
  if (in.algorithm == "capstash") {
    log::info(kLogTarget, "No CapStash GPU workers found; falling back to CPU workers");
    return GpuRule::CpuFallback;
  }
  log::error(kLogTarget,
             "No GPU workers specified. Please enable CUDA/OpenCL or check plugin loading.");
  log::error(kLogTarget, "CUDA disable: {}, OpenCL AMD disable: {}",
             yes_no(in.options->cuda_disable), yes_no(in.options->opencl_amd_disable));
  log::error(kLogTarget, "Plugins detected: {}", list_notation(plugin_files));
  return GpuRule::NoWorkers;
}

}  // namespace drovik::startup
