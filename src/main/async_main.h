// The root task of the run.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/shutdown.h"
#include "common/status.h"

namespace drovik::api {
class ApiTask;
}

namespace drovik::startup {

// Runs start-up and the whole run; success after the GPU table, at the end
// of the run or once `shutdown` began during start-up (its waits end at the
// request), an error when start-up cannot go on. Some steps end the process
// themselves (removed options, a completed update).
boost::asio::awaitable<Status> async_main(std::shared_ptr<ShutdownSignal> shutdown);

// Waits for the API server task to end and logs how it ended when that was
// not cleanly (a crash, or an error it stopped with); never fails the run.
boost::asio::awaitable<void> report_api_end(api::ApiTask& task);

// The exit code for the result of `async_main`: on success the code of the
// run's shutdown request (0 for Ctrl-C, 1 when a client had to end the run);
// otherwise "Error: " and the error's debug text on standard error, and 1.
int exit_code_for(const Status& result);

// Set by `async_main` once the run has ended: the code of its shutdown request.
std::atomic<int>& requested_exit_code();

}  // namespace drovik::startup
