/*
 * Settles start-up questions from the raw argument strings and one environment variable, without
 * parsed options. Small predicates scan the arguments and leave acting to their callers:
 * refuse_removed_options prints and exits, and auto_update_gate decides whether the updater runs
 * and whether its failure is reported. The GPU table is built as text apart from its printing.
 * Scans that start at index 1 rely on element 0 being the program path.
 */
#include "main/gates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "autoupdate/autoupdate.h"
#include "cli/address_rules.h"
#include "cli/raw_args.h"
#include "common/text.h"
#include "log/console.h"
#include "platform/process.h"

namespace drovik::startup {
namespace {

// The views point at string literals, so a message handed out by removed_option_message stays
// valid for the whole run. An empty short_letter stands for an option with no short form.
struct RemovedOption {
  std::string_view long_name;
  std::u32string_view short_letter;
  std::string_view message;
};

// Row order decides which message wins, not the order on the command line: with both --port and
// --mining-address given, the --mining-address row is reported. The array size is written out, so
// it has to change with the number of rows.
constexpr std::array<RemovedOption, 8> kRemovedOptions{{
    {"mining-address", U"",
     "Option --mining-address has been removed. Use --user <ADDRESS> instead."},
    {"client-address", U"s",
     "Option --client-address has been removed. Use --url grpc://HOST:PORT instead."},
    {"port", U"", "Option --port has been removed. Use --url grpc://HOST:PORT instead."},
    {"stratum-server", U"",
     "Option --stratum-server has been removed. Use --url stratum+tcp://HOST:PORT instead."},
    {"stratum-port", U"",
     "Option --stratum-port has been removed. Pass the port in --url instead."},
    {"stratum-worker", U"", "Option --stratum-worker has been removed. Use --worker instead."},
    {"stratum-password", U"", "Option --stratum-password has been removed. Use --pass instead."},
    {"debug", U"", "Option --debug is disabled in release builds."},
}};

// Pads to `width` characters.
std::string cell(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t chars = utf8_length(text);
  // Text already at or over the width is returned whole, never cut; the test also keeps the
  // unsigned subtraction from wrapping. "GPU" in a width of 4 gets one space.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::vector<std::string> capture_arguments() {
  return platform::arguments();
}

bool list_gpus_requested(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--list-gpus") != args.end();
}

std::string gpu_table_text(const std::vector<devices::GpuRecord>& gpus) {
  // The starting widths are the lengths of the headings "Index", "Bus ID" and "Name", so a column
  // never gets narrower than its title.
  std::size_t index_width = 5;
  std::size_t bus_width = 6;
  std::size_t name_width = 4;
  // Indexes count from 0, so the widest one is size - 1; on an empty list that subtraction would
  // wrap to a huge number.
  if (!gpus.empty())
    index_width = std::max(index_width, fmt::formatted_size("{}", gpus.size() - 1));
  for (const auto& gpu : gpus) {
    // Measured in characters like the padding, so non-ASCII names line up.
    bus_width = std::max(bus_width, utf8_length(gpu.bus_id));
    name_width = std::max(name_width, utf8_length(gpu.name));
  }
  // A row adds 7 characters to its cells, the leading space and two " | " dividers, and the 8
  // takes the rule one further. With no GPUs it is 5 + 6 + 4 + 8 = 23 long.
  const std::string separator(index_width + bus_width + name_width + 8, '=');
  auto row = [&](std::string_view index, std::string_view bus, std::string_view name) {
    return fmt::format(" {} | {} | {}\n", cell(index, index_width), cell(bus, bus_width),
                       cell(name, name_width));
  };
  std::string out = separator + "\n" + row("Index", "Bus ID", "Name") + separator + "\n";
  if (gpus.empty()) out += " No supported mining GPUs detected.\n";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    out += row(std::to_string(i), gpus[i].bus_id, gpus[i].name);
  }
  out += separator + "\n";
  return out;
}

void print_gpu_table() {
  const std::string table = gpu_table_text(devices::mining_gpus());
  log::ConsoleSink& sink = log::console_sink();
  // Taken only after the table is complete, so the device query does not run with the console
  // locked.
  std::lock_guard lock(log::console_lock());
  sink.write(log::ConsoleStream::Out, table);
  sink.flush(log::ConsoleStream::Out);
}

std::optional<std::string_view> removed_option_message(std::span<const std::string> args) {
  for (const auto& row : kRemovedOptions) {
    if (cli::args_have_option(args, {row.long_name}, row.short_letter)) return row.message;
  }
  return std::nullopt;
}

void refuse_removed_options(std::span<const std::string> args) {
  if (const auto message = removed_option_message(args)) {
    log::log_line("ERROR", *message, true);
    platform::exit_process(2);
  }
}

bool autoupdate_skipped_by_args(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 6> kSkip{"-h",     "-v",        "-V",
                                                         "--help", "--version", "--list-gpus"};
  // Elements must match whole, so "--help=1" or a bundle such as "-hv" does not count.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (std::find(kSkip.begin(), kSkip.end(), args[i]) != kSkip.end()) return true;
  }
  return false;
}

bool autoupdate_disabled_by_env(const std::optional<std::string>& value) {
  // An unset variable or one that is not valid UTF-8 leaves updates allowed. A value of " Yes "
  // becomes "yes" below and disables them, while "0" does not.
  if (!value || !valid_utf8(*value)) return false;
  const std::string v = ascii_lower(cli::trim_white_space(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool autoupdate_enable_flag(std::span<const std::string> args) {
  int seen = 0;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--enable-autoupdate") ++seen;
  }
  // Giving the flag twice yields false, as does "--enable-autoupdate=true", which the exact
  // comparison does not count.
  return seen == 1;
}

// The arguments are taken by value, so the coroutine owns them across its suspensions.
boost::asio::awaitable<void> auto_update_gate(std::vector<std::string> args, StopFlag stop,
                                              AutoUpdater updater) {
  if (autoupdate_skipped_by_args(args)) co_return;
  if (autoupdate_disabled_by_env(platform::get_env("DROVIK_AUTOUPDATE_DISABLE"))) co_return;
  // Read before the arguments are moved into the updater. A false value does not skip the update:
  // the updater still runs and is told so.
  const bool enable = autoupdate_enable_flag(args);
  if (!updater) updater = autoupdate::run_auto_update;
  const Status result = co_await updater(std::move(args), enable, stop);
  // A stop request ends the update; the stop's own line says why.
  if (!result && enable && !(stop && stop->load())) {
    // The text may carry what a download server sent.
    log::log_line("WARN",
                  fmt::format("Auto-update failed: {}. Continuing with current version.",
                              escape_control(result.error().message)),
                  false);
  }
}

void adjust_console_mode() {}

}  // namespace drovik::startup
