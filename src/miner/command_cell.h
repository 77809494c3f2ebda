// The worker command cell: a latest-value cell (not a queue) through which a
// miner instructs its worker threads.
//
// The publisher (job intake, target updates, teardown) replaces the one
// command the cell holds and bumps its version; each worker thread holds a
// `WorkerCommandReceiver` and takes a copy of the command whenever the version
// differs from the one it took last. Commands published while a worker was
// busy collapse into the latest, with one exception: a Target published over a
// NewWork is folded into that NewWork (same job, new target), so a worker that
// had not yet taken the job still gets it. A worker that already holds the job
// with that `state_id` must therefore take such a NewWork as a target change
// and keep its nonce cursor.
//
// The version and the command are always read together under the cell's lock,
// and a waiting worker sleeps until the version really changed, so a command
// is never delivered to one receiver twice.
//
// Thread-safety: every member is safe to call from any thread; each receiver
// belongs to one thread. Errors: publishing when no receiver is alive, or
// receiving from a closed cell, gives "Channel is closed".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <variant>

#include "common/status.h"
#include "miner/work_state.h"

namespace drovik::miner {

struct NewWork {
  std::unique_ptr<WorkState> state;
};
struct Target {
  U256 target{};
};
struct Close {};
struct Pause {};

// Tags in this order: NewWork 0, Target 1, Close 2, Pause 3.
using WorkerCommand = std::variant<NewWork, Target, Close, Pause>;

inline constexpr std::string_view kChannelClosedText = "Channel is closed";

// A worker's own copy: a NewWork gets a fresh WorkState that shares only the
// job's block, the hoohash matrix and the nonce cursors with the original.
WorkerCommand clone_worker_command(const WorkerCommand& command);

namespace cell_detail {
struct Cell;
}

class WorkerCommandReceiver;

// The publishing side; there is one per cell. Destroying it (or `close`)
// closes the cell and wakes every waiting receiver.
class CommandPublisher {
 public:
  // A new cell holding Pause at version 1, with no receiver.
  CommandPublisher();
  ~CommandPublisher();
  CommandPublisher(CommandPublisher&&) noexcept;
  CommandPublisher& operator=(CommandPublisher&&) noexcept;
  CommandPublisher(const CommandPublisher&) = delete;
  CommandPublisher& operator=(const CommandPublisher&) = delete;

  // Replaces the command. Error "Channel is closed" (the command is dropped)
  // when no receiver is alive or the cell is closed.
  Status publish(WorkerCommand command);

  // A receiver that has seen nothing yet: its first receive returns the
  // current command at once.
  WorkerCommandReceiver new_receiver();

  void close();

  std::uint64_t version() const;
  std::uint64_t receiver_count() const;

 private:
  std::shared_ptr<cell_detail::Cell> cell_;
};

class WorkerCommandReceiver {
 public:
  ~WorkerCommandReceiver();
  WorkerCommandReceiver(WorkerCommandReceiver&&) noexcept;
  WorkerCommandReceiver& operator=(WorkerCommandReceiver&&) noexcept;
  WorkerCommandReceiver(const WorkerCommandReceiver&) = delete;
  WorkerCommandReceiver& operator=(const WorkerCommandReceiver&) = delete;

  // Blocks, without a time limit, until the cell holds a version this
  // receiver has not taken, then returns a copy of that command; nullopt once
  // the cell is closed.
  std::optional<WorkerCommand> receive();

  enum class CheckStatus { Nothing, Command, Closed };
  struct CheckResult {
    CheckStatus status;
    std::optional<WorkerCommand> command;
  };
  // Never blocks; when nothing changed it is two atomic loads.
  CheckResult check();
  // As `receive`, but Nothing once `deadline` passes without a new version.
  CheckResult receive_until(std::chrono::steady_clock::time_point deadline);

  std::uint64_t seen_version() const { return seen_version_; }

 private:
  friend class CommandPublisher;
  explicit WorkerCommandReceiver(std::shared_ptr<cell_detail::Cell> cell);
  WorkerCommand take();

  std::shared_ptr<cell_detail::Cell> cell_;
  std::uint64_t seen_version_ = 0;
};

}  // namespace drovik::miner
