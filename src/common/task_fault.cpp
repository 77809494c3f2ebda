#include "common/task_fault.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace drovik {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void TaskFault::fail(std::string text) {
  std::vector<std::shared_ptr<TaskFault>> outer;
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    failure_ = text;
    outer = outer_;
  }
  notify_.notify_all();
  for (const auto& o : outer) o->fail(text);
}

std::optional<std::string> TaskFault::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void TaskFault::forward_to(std::shared_ptr<TaskFault> outer) {
  std::optional<std::string> kept;
  {
    std::lock_guard lock(mutex_);
    kept = failure_;
    outer_.push_back(outer);
  }
  if (kept) outer->fail(std::move(*kept));
}

}  // namespace drovik
