/*
 * Takes the run from the captured arguments to its exit code. `async_main` does the steps that
 * come before the plug-ins, loads them and awaits `run_with_plugins`, which parses and checks the
 * options, prints the banner, starts the API server when it is enabled and then awaits the client
 * loop. The plug-in host is dropped only after that inner coroutine has ended. Some failures come
 * back as an error for `exit_code_for` to print; others are reported on the spot and end the
 * process with code 1 or 2.
 */
#include "main/async_main.h"

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "api/server.h"
#include "api/settings.h"
#include "cli/option_set.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "log/console.h"
#include "log/console_logger.h"
#include "log/log.h"
#include "main/arg_rewrite.h"
#include "main/banner.h"
#include "main/client_loop.h"
#include "main/gates.h"
#include "main/log_target.h"
#include "main/parse_step.h"
#include "main/plugin_steps.h"
#include "miner/watchdog.h"
#include "platform/process.h"
#include "pow/algorithm.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;

[[noreturn]] void exit_with(int code) {
  platform::exit_process(code);
  std::abort();  // not reached
}

std::shared_ptr<std::atomic<std::uint16_t>> new_template_counter() {
  std::random_device seed;
  std::uniform_int_distribution<int> start(0, 9999);
  // The range 0 to 9999 fits 16 bits, so the cast loses nothing.
  return std::make_shared<std::atomic<std::uint16_t>>(static_cast<std::uint16_t>(start(seed)));
}

// Start-up from the parse on, and the whole run. The definition, the parse
// results and every value checked by plug-in code live in this frame, so they
// are gone before the caller unloads the plug-in libraries.
asio::awaitable<Status> run_with_plugins(const std::vector<std::string>& args,
                                         LoadedPlugins& plugins,
                                         std::shared_ptr<ShutdownSignal> shutdown) {
  cli::Command& definition = *plugins.host.manager.definition;
  // Set before the flag filter and the parser read the definition.
  definition.version_short = 'v';
  // The default algorithm goes in first and then passes the filter like any other option, so it
  // reaches the parser only because the definition knows --algo.
  const DroppedFlags dropped = drop_unknown_flags(insert_default_algo(args), definition);
  auto matches = parse_or_exit(definition, dropped.args);
  if (!matches) co_return std::move(matches).error();
  auto parsed = cli::options_from_matches(*matches);
  if (!parsed) co_return std::move(parsed).error();
  cli::CliOptions options = std::move(*parsed);
  // Lines logged before this point are dropped, so the failures above are returned as errors
  // instead of logged.
  if (Status installed = log::install_logger(); !installed) co_return installed;

  // On success this yields notes, which are kept for the banner so that they appear in their place
  // there.
  auto autotune_notes = prepare_autotune_state(options);
  if (!autotune_notes) {
    // The error is the whole line ("Failed to reset autotune state: ...").
    log::error(kLogTarget, "{}", autotune_notes.error().message);
    exit_with(2);
  }
  auto settings_notes = cli::validate_cli_options(options);
  if (!settings_notes) {
    log::error(kLogTarget, "{}", settings_notes.error().message);
    exit_with(2);
  }
  auto api_settings = api::resolve_api_settings(options);
  if (!api_settings) {
    log::error(kLogTarget, "{}", api_settings.error().message);
    exit_with(2);
  }
  auto api_state = api::new_api_state(api::build_api_info(options));

  const std::string algorithm = options.algo.value_or("");
  const pow::AlgorithmRegistry registry = pow::algorithm_registry();
  if (!pow::lookup_algorithm(registry, algorithm)) {
    // Goes straight to standard error, past the logger's level and filter.
    log::ConsoleSink& sink = log::console_sink();
    sink.write(log::ConsoleStream::Err, fmt::format("Algo {} is not supported\n", algorithm));
    exit_with(1);
  }
  // Set only once the lookup has succeeded, and before the plug-in step and the client loop, so
  // the shared name is a supported one.
  pow::selected_algorithm_name().set(algorithm);

  BannerInputs banner;
  // The banner holds a pointer, so `options` must stay in this frame for as long as `banner` is
  // used.
  banner.options = &options;
  banner.algorithm = algorithm;
  banner.autotune_notes = std::move(*autotune_notes);
  banner.settings_notes = std::move(*settings_notes);
  banner.unknown_flags = dropped.unknown_flags;
  banner.api = *api_settings;
  // Gets the captured arguments, not the filtered list that went to the parser.
  banner.gpu_worker_count = plugin_argument_step(options, args, plugins.host);
  banner.cuda_chosen = plugins.cuda_chosen;
  banner.opencl_chosen = plugins.opencl_chosen;
  print_banner_head(banner);
  // Worked out between the two halves of the banner: on an error the head has already been printed
  // and the tail never is.
  auto devfee = devfee_plan_for_algorithm(algorithm);
  if (!devfee) co_return std::move(devfee).error();
  banner.devfee = std::move(*devfee);
  print_banner_tail(banner);
  // Only NoWorkers ends the process; the CPU fallback goes on with a worker count of 0.
  if (apply_gpu_worker_rule(banner, plugins.plugin_files) == GpuRule::NoWorkers) exit_with(1);

  const auto template_counter = new_template_counter();
  std::unique_ptr<api::ApiTask> api_task;
  if (api_settings->enabled) {
    api::ApiServerOptions server_options;
    // The server is started before the client loop, so a failure to start ends the process with
    // code 2 before any mining begins.
    auto started = co_await api::start_api_server(*api_settings, api_state, shutdown,
                                                  std::move(server_options));
    if (!started) {
      log::error(kLogTarget, "Failed to start HTTP stats API: {}", started.error().message);
      exit_with(2);
    }
    api_task = std::move(*started);
  }
  const auto executor = co_await asio::this_coro::executor;

  ClientLoopConfig loop;
  loop.options = &options;
  loop.shutdown = shutdown;
  loop.api_state = api_state;
  loop.template_counter = template_counter;
  // Without plug-ins no GPU worker ever starts.
  if (!plugins.host.manager.plugins.empty())
    loop.gpu_specs = [&plugins] { return gpu_worker_specs(plugins.host); };
  loop.gpu_worker_body = gpu_worker_body();
  loop.start_watchdog = miner::make_watchdog_starter(executor);
  co_await run_client_loop(std::move(loop));

  // `api_task` is null when the API is disabled. Otherwise the run does not end before the
  // server's task does.
  if (api_task) co_await report_api_end(*api_task);
  co_return ok_status();
}

}  // namespace

asio::awaitable<Status> async_main(std::shared_ptr<ShutdownSignal> shutdown) {
  const std::vector<std::string> args = capture_arguments();
  // Answered first, so a request for the table skips the update and the loading of plug-ins.
  if (list_gpus_requested(args)) {
    print_gpu_table();
    co_return ok_status();
  }
  refuse_removed_options(args);
  // The start-up's waits end at a stop request; the run then ends with its code.
  const StopFlag stop = ShutdownSignal::flag_of(shutdown);
  Status result = ok_status();
  co_await auto_update_gate(args, stop);
  // Tested again after each step that can wait. Once a stop is requested the remaining steps are
  // skipped and `result` stays a success, so the exit code comes from the request.
  if (!shutdown->is_shutting_down()) {
    adjust_console_mode();
    auto loaded = load_plugins(args, cli::define_cli_options(cli::Command("drovik")), stop);
    if (!loaded) co_return std::move(loaded).error();
    // The coroutine's frame, with its parse results and options, is gone when this statement ends,
    // before the host is dropped below.
    if (!shutdown->is_shutting_down()) result = co_await run_with_plugins(args, *loaded, shutdown);
    // The host releases the objects, the definition and the parsed plug-in
    // arguments (plug-in code may hide in all three) before the libraries.
    drop_plugin_host(std::move(loaded->host));
  }
  // The early returns above skip this store, so after the GPU table the code is still 0.
  requested_exit_code().store(shutdown->exit_code());
  co_return result;
}

asio::awaitable<void> report_api_end(api::ApiTask& task) {
  const api::ApiTaskOutcome outcome = co_await task.wait();
  // A crash is looked at first, since it leaves no result worth reporting; a clean end logs
  // nothing.
  if (outcome.crash) {
    log::error(kLogTarget, "HTTP stats API task failed: {}", *outcome.crash);
  } else if (!outcome.result) {
    log::error(kLogTarget, "HTTP stats API stopped with error: {}", outcome.result.error().message);
  }
}

std::atomic<int>& requested_exit_code() {
  // Created on first use, which the language makes thread-safe.
  static std::atomic<int> code{0};
  return code;
}

// An error gives 1 whatever code a shutdown request carried; the stored code counts only on
// success.
int exit_code_for(const Status& result) {
  if (result) return requested_exit_code().load();
  log::ConsoleSink& sink = log::console_sink();
  sink.write(log::ConsoleStream::Err, "Error: " + log::error_text(result.error()) + "\n");
  sink.flush(log::ConsoleStream::Err);
  return 1;
}

}  // namespace drovik::startup
