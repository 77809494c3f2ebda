// The root task of the run.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "common/status.h"

namespace drovik::api {
class ApiTask;
}

namespace drovik::startup {

// Runs start-up and the whole run; success after the GPU table or at the end
// of the run, an error when start-up cannot go on. Some steps end the process
// themselves (removed options, a completed update).
boost::asio::awaitable<Status> async_main();

// Waits for the API server task to end and logs how it ended when that was
// not cleanly (a crash, or an error it stopped with); never fails the run.
boost::asio::awaitable<void> report_api_end(api::ApiTask& task);

// The exit code for the result of `async_main`: on success the code of the
// run's shutdown request (0 for Ctrl-C, 1 when a client had to end the run);
// otherwise "Error: " and the error's debug text on standard error, and 1.
int exit_code_for(const Status& result);

// Set by the run once its client loop and API task have ended.
std::atomic<int>& requested_exit_code();

}  // namespace drovik::startup
