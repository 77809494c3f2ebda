// The start-up banner: a framed block of log lines stating what this run will
// do, followed by the notes start-up held back, and the rule that a run needs
// GPU workers (capstash falls back to the CPU).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/settings.h"
#include "cli/options.h"
#include "log/startup_note.h"
#include "main/plugin_steps.h"

namespace drovik::startup {

// Two decimals, trailing zeros and a trailing point dropped, then "%".
std::string format_percent(float percent);

// The pool percent for a "stratum+tcp" URL; otherwise the direct-node percent
// when above 0, else the pool percent.
float devfee_percent_for_url(const DevfeePlan& plan, std::string_view resolved_url);

struct BannerInputs {
  const cli::CliOptions* options = nullptr;
  std::string algorithm;
  std::vector<log::StartupNote> autotune_notes;
  std::vector<log::StartupNote> settings_notes;
  std::vector<std::string> unknown_flags;
  api::ApiSettings api;
  std::uint64_t gpu_worker_count = 0;
  bool cuda_chosen = false;
  bool opencl_chosen = false;
  std::optional<DevfeePlan> devfee;  // the plan already looked up
};

// Logs the banner lines (target "drovik") up to the Algorithm line; the dev
// fee plan is looked up between the two halves.
void print_banner_head(const BannerInputs& in);
// The rest, from the Devfee line to "Plugins found {} workers".
void print_banner_tail(const BannerInputs& in);

enum class GpuRule { Continue, CpuFallback, NoWorkers };

// After the banner: no GPU worker outside capstash logs three ERROR lines
// (`plugin_files` in list notation) and yields NoWorkers (exit code 1).
GpuRule apply_gpu_worker_rule(const BannerInputs& in, const std::vector<std::string>& plugin_files);

// ["a", "b"]: each element quoted, comma separated, in square brackets.
std::string list_notation(const std::vector<std::string>& items);

}  // namespace drovik::startup
