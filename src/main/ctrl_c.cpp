/*
 * Turns SIGINT and SIGTERM first into an orderly stop and then into a forced one.
 * start_ctrl_c_watcher registers both signals and spawns watch_ctrl_c, which handles one signal
 * per pass of its loop. The press that begins the shutdown also starts force_exit_later as a task
 * of its own, while a press that finds the shutdown begun exits with 130. The flag behind
 * benchmark_in_progress() is read at each press and bypasses the orderly path.
 */
#include "main/ctrl_c.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <string_view>

#include "common/as_tuple.h"
#include "log/console.h"
#include "log/task_failure.h"
#include "main/log_target.h"
#include "platform/process.h"

namespace drovik::startup {
namespace {

namespace asio = boost::asio;

// Flushes each piece, because the erase sequence carries no newline and an exit may follow
// directly.
void write_out(std::string_view text) {
  log::ConsoleSink& sink = log::console_sink();
  sink.write(log::ConsoleStream::Out, text);
  sink.flush(log::ConsoleStream::Out);
}

void plain_line(std::string_view line) {
  write_out(std::string(line) + "\n");
}

asio::awaitable<void> force_exit_later(CtrlCHooks hooks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(hooks.force_after);
  auto [ec] = co_await timer.async_wait(kTuple);
  // A wait that ended with an error did not run its full time, so it must not end the process.
  if (ec) co_return;
  plain_line("Shutdown did not finish within 60 seconds. Forcing exit.");
  hooks.exit(130);
}

asio::awaitable<void> watch_ctrl_c(std::unique_ptr<asio::signal_set> signals,
                                   std::shared_ptr<ShutdownSignal> shutdown, CtrlCHooks hooks) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(kTuple);
    // A wait that fails (the set was cancelled) is no press.
    if (ec) co_return;
    write_out("\r\x1b[K");
    if (benchmark_in_progress().load()) {
      plain_line("Interrupted during GPU benchmark. Exiting immediately.");
      // The hook may return in a test; without the co_return after it, this press would go on to
      // begin a shutdown as well.
      hooks.exit(130);
      co_return;
    }
    // The answer comes from the shared signal, not from a count of presses kept here, so a stop
    // begun elsewhere sends even the first press down the forcing path.
    const bool already =
        shutdown->begin_shutdown(0, [] { plain_line("Gracefully shutting down ..."); });
    // The timer task gets its own copy of the hooks and runs beside this loop, so the next press
    // is still heard while it counts down.
    if (!already) {
      // One step that never ends (a plug-in, a client holding a connection)
      // must not keep the process alive for good.
      asio::co_spawn(co_await asio::this_coro::executor, force_exit_later(hooks),
                     log::ReportFailure(kLogTarget, "Forced exit timer"));
      continue;
    }
    plain_line("Already shutting down.");
    plain_line("Forcing exit.");
    hooks.exit(130);
    co_return;
  }
}

}  // namespace

// The flag is atomic because the client loop sets it on its own strand while the watcher reads it.
std::atomic<bool>& benchmark_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

Status start_ctrl_c_watcher(const asio::any_io_executor& executor,
                            std::shared_ptr<ShutdownSignal> shutdown, CtrlCHooks hooks) {
  // Filled in before the hooks are handed on: the watcher and the timer call exit without
  // checking, and calling an empty std::function throws.
  if (!hooks.exit) hooks.exit = [](int code) { platform::exit_process(code); };
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  // Returning here destroys the signal set, so a SIGINT registration that succeeded before SIGTERM
  // failed is undone too.
  if (ec) return make_error("{}", ec.message());
  // Without its watcher a signal would end the run unordered: end it in
  // order now, with the reason.
  asio::co_spawn(executor, watch_ctrl_c(std::move(signals), shutdown, std::move(hooks)),
                 [shutdown](std::exception_ptr error) {
                   if (!error || is_cancellation(error)) return;
                   log::report_task_failure(kLogTarget, "Ctrl-C watcher", error);
                   shutdown->begin_shutdown(1);
                 });
  return ok_status();
}

}  // namespace drovik::startup
