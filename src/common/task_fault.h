// What becomes of an exception that escapes a task no one awaits (a co_spawn
// beside a session, a thread body): never silence.
//
// `TaskFault` keeps the first failure of the tasks a session runs beside its
// own operations, for whoever drives the session to end it on. `caught`
// turns an exception escaping an awaited operation into its error, for the
// races of `awaitable_operators`: `a || b` waits for the first operand that
// *succeeds*, so an exception in `a` would wait for `b` and then be dropped.
//
// Thread-safe: a TaskFault is shared by the session and its tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/notify.h"
#include "common/status.h"

namespace drovik {

// An exception's what(), or "unknown exception" for one that is no
// std::exception.
std::string exception_text(std::exception_ptr error);

// Whether `error` is how an awaited operation reports its cancellation
// (operation_aborted): the normal end of a task that is stopped.
bool is_cancellation(std::exception_ptr error);

class TaskFault {
 public:
  // Keeps `text` unless a failure is kept already, wakes every wait, and
  // hands it on to the faults this one forwards to.
  void fail(std::string text);
  std::optional<std::string> failure() const;
  // Completes at the next failure: read `failure()` after beginning it.
  Notify::Wait begin_wait() { return notify_.begin_wait(); }
  // Every failure from now on also fails `outer`; one kept already, at once.
  // For a client that runs other clients' sessions.
  void forward_to(std::shared_ptr<TaskFault> outer);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::shared_ptr<TaskFault>> outer_;
  Notify notify_;
};

// `operation`'s result, or its escaping exception as the error (its text).
template <typename T>
boost::asio::awaitable<Expected<T>> caught(boost::asio::awaitable<Expected<T>> operation) {
  try {
    Expected<T> result = co_await std::move(operation);
    co_return result;
  } catch (...) {
    co_return Error{exception_text(std::current_exception())};
  }
}

}  // namespace drovik
