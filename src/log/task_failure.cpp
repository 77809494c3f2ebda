/*
 * Joins the task's name and the exception's text, logs the result as an error and returns it for
 * reuse.
 */
#include "log/task_failure.h"

#include <fmt/format.h>

#include "log/log.h"

namespace drovik::log {

std::string report_task_failure(std::string_view target, std::string_view task,
                                std::exception_ptr error) {
  std::string text = fmt::format("{} failed: {}", task, exception_text(error));
  log::error(target, "{}", text);
  return text;
}

}  // namespace drovik::log
