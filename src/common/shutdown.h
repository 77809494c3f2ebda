// The process's shutdown request: a flag set once and a notification that
// wakes every waiter (Ctrl-C, SIGTERM, or a task that must end the run).
//
// Shared by reference counting between the async main, the signal watcher,
// the API server and any task that may ask for an orderly end. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "common/notify.h"

namespace drovik {

class ShutdownSignal {
 public:
  // Sets the flag; returns true when shutdown had already begun. The first
  // request stores its exit code, runs `before_notify` (the watcher's line
  // comes before anyone wakes) and wakes every waiter; later ones change
  // nothing.
  template <typename F = void (*)()>
  bool begin_shutdown(
      int exit_code = 0, F before_notify = [] {}) {
    if (shutting_down_.exchange(true)) return true;
    exit_code_.store(exit_code);
    before_notify();
    notify_.notify_all();
    return false;
  }
  bool is_shutting_down() const { return shutting_down_.load(); }
  // The flag alone, for blocking calls that poll it (an HTTP transfer); it
  // keeps `signal` alive.
  static std::shared_ptr<const std::atomic<bool>> flag_of(
      const std::shared_ptr<ShutdownSignal>& signal) {
    return {signal, &signal->shutting_down_};
  }
  // The exit code of the first request (0 until one came).
  int exit_code() const { return exit_code_.load(); }
  Notify::Wait shutdown_waiter() { return notify_.begin_wait(); }
  Notify& notify() { return notify_; }

 private:
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> exit_code_{0};
  Notify notify_;
};

}  // namespace drovik
