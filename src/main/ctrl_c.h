// Ctrl-C and SIGTERM: the first request asks for a graceful shutdown, a later
// one (or a shutdown still running after the grace time) ends the process at
// once with 130, and so does any request while GPU workers initialise.
//
// The lines are plain lines on standard output (no time stamp, not through
// the logger), each after the terminal sequence that erases the key's echo.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/shutdown.h"
#include "common/status.h"

namespace drovik::startup {

// True while a connection's GPU workers start and report ready; a request
// then ends the process at once. Process-wide.
std::atomic<bool>& benchmark_in_progress();

struct CtrlCHooks {
  // Ends the process (flushing both streams first); a test's hook may return.
  std::function<void(int code)> exit;
  // A run still going this long after the first request is ended with 130.
  std::chrono::steady_clock::duration force_after = std::chrono::seconds(60);
};

// Installs the SIGINT/SIGTERM handling on `executor` and spawns the watcher,
// which runs until the run time stops. When the handling cannot be set up,
// the error is returned and the run goes on without it. A watcher that fails
// later logs why at ERROR and shuts the run down with exit code 1.
Status start_ctrl_c_watcher(const boost::asio::any_io_executor& executor,
                            std::shared_ptr<ShutdownSignal> shutdown, CtrlCHooks hooks = {});

}  // namespace drovik::startup
