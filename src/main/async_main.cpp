#include "main/async_main.h"

#include "cli/option_set.h"
#include "log/console.h"
#include "main/gates.h"
#include "main/parse_step.h"
#include "plugins/plugin_host.h"

namespace drovik::startup {

boost::asio::awaitable<Status> async_main() {
  const std::vector<std::string> args = capture_arguments();
  if (list_gpus_requested(args)) {
    print_gpu_table();
    co_return ok_status();
  }
  refuse_removed_options(args);
  co_await auto_update_gate(args);
  adjust_console_mode();

  // --- GPU plug-ins (issue 14): loading before the parse; each plug-in adds
  // its options to the definition. The plug-in argument step
  // (plugins::apply_plugin_options) follows the settings; the teardown ends
  // the run.
  auto loaded = plugins::load_startup_plugins(args);
  if (!loaded.definition_status) {
    plugins::drop_plugin_manager(std::move(loaded.manager), false);
    co_return loaded.definition_status;
  }
  auto matches = parse_or_exit(*loaded.manager.definition, args);
  if (!matches) {
    plugins::drop_plugin_manager(std::move(loaded.manager), false);
    co_return std::move(matches).error();
  }

  // Settings, the banner and the client loop follow here, in that order.
  plugins::drop_plugin_manager(std::move(loaded.manager), false);
  co_return ok_status();
}

int exit_code_for(const Status& result) {
  if (result) return 0;
  log::ConsoleSink& sink = log::console_sink();
  sink.write(log::ConsoleStream::Err, "Error: " + log::error_text(result.error()) + "\n");
  sink.flush(log::ConsoleStream::Err);
  return 1;
}

}  // namespace drovik::startup
