// The one report of an exception that escaped a task no one awaits or a
// thread body: an ERROR line "<task> failed: <what>", and for a task that
// belongs to a session the end of that session through its `TaskFault`. That
// line is the failure's only one: whoever ends the session on the fault
// writes no second line for it.
//
// Thread-safe. `target` must be a text that outlives the call (the
// folders' kLogTarget constants).
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/task_fault.h"

namespace drovik::log {

// Writes the ERROR line and returns its text after the task's name is
// joined on ("<task> failed: <what>").
std::string report_task_failure(std::string_view target, std::string_view task,
                                std::exception_ptr error);

// The completion handler of a co_spawn no one awaits: nothing when the task
// ended normally or by its cancellation; on another exception the ERROR
// line, then `fault` (when set) fails with the same text. `keep` lives as
// long as the task, for what must outlive it (the cancellation signal feeding
// its slot).
class ReportFailure {
 public:
  ReportFailure(std::string_view target, std::string task,
                std::shared_ptr<TaskFault> fault = nullptr, std::shared_ptr<void> keep = nullptr)
      : target_(target), task_(std::move(task)), fault_(std::move(fault)), keep_(std::move(keep)) {}

  void operator()(std::exception_ptr error) const {
    if (!error || is_cancellation(error)) return;
    std::string text = report_task_failure(target_, task_, error);
    if (fault_) fault_->fail(std::move(text));
  }

 private:
  std::string_view target_;
  std::string task_;
  std::shared_ptr<TaskFault> fault_;
  std::shared_ptr<void> keep_;
};

}  // namespace drovik::log
