// The first steps of start-up, which can end the program before anything is
// loaded: the GPU list, removed options, the auto-update step and the
// console mode. They run alone on the task of `async_main`, before the logger
// exists, and write with `log::log_line` or plain lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "devices/inventory.h"

namespace drovik::startup {

// The process argument list, element 0 the program path.
std::vector<std::string> capture_arguments();

// True when any element, the program path and those after "--" included, is
// exactly "--list-gpus".
bool list_gpus_requested(std::span<const std::string> args);

// The GPU table: separator, header, separator, one row per GPU (or " No
// supported mining GPUs detected."), separator; each line ends in "\n".
// Columns are measured and filled in characters, so non-ASCII names line up.
std::string gpu_table_text(const std::vector<devices::GpuRecord>& gpus);

// Writes the table of `devices::mining_gpus()` to standard output.
void print_gpu_table();

// The message of the first removed option present, or nullopt.
std::optional<std::string_view> removed_option_message(std::span<const std::string> args);

// On a removed option: one ERROR line on standard error, then exit code 2.
void refuse_removed_options(std::span<const std::string> args);

// "-h", "-v", "-V", "--help", "--version" or "--list-gpus" before any "--".
bool autoupdate_skipped_by_args(std::span<const std::string> args);

// DROVIK_AUTOUPDATE_DISABLE: "1", "on", "yes" or "true", trimmed, any case.
bool autoupdate_disabled_by_env(const std::optional<std::string>& value);

// True when "--enable-autoupdate" is given exactly as the parser accepts the
// flag: bare, once, before any "--" (after it, it is not an option).
bool autoupdate_enable_flag(std::span<const std::string> args);

using StopFlag = std::shared_ptr<const std::atomic<bool>>;
using AutoUpdater = std::function<boost::asio::awaitable<Status>(std::vector<std::string> args,
                                                                 bool enable, StopFlag stop)>;

// Runs the auto-update to its end unless skipped; a failure is a warning on
// standard output with the enable flag and silent without it. Once `stop`
// holds (a stop request), the update ends within about a second, silently.
boost::asio::awaitable<void> auto_update_gate(std::vector<std::string> args, StopFlag stop,
                                              AutoUpdater updater = {});

// A POSIX terminal has no console mode to set: nothing to do.
void adjust_console_mode();

}  // namespace drovik::startup
