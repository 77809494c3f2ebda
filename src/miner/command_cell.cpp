#include "miner/command_cell.h"

#include <atomic>
#include <mutex>

namespace drovik::miner {
namespace cell_detail {

struct Cell {
  mutable std::shared_mutex command_mutex;
  WorkerCommand command{Pause{}};
  std::atomic<std::uint64_t> version{1};  // written only under command_mutex
  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> receiver_count{0};
  std::mutex wait_mutex;
  std::condition_variable changed;
};

}  // namespace cell_detail

WorkerCommand clone_worker_command(const WorkerCommand& command) {
  if (const auto* work = std::get_if<NewWork>(&command)) {
    return NewWork{std::make_unique<WorkState>(*work->state)};
  }
  if (const auto* target = std::get_if<Target>(&command)) return *target;
  if (std::holds_alternative<Close>(command)) return Close{};
  return Pause{};
}

CommandPublisher::CommandPublisher() : cell_(std::make_shared<cell_detail::Cell>()) {}
CommandPublisher::~CommandPublisher() {
  close();
}
CommandPublisher::CommandPublisher(CommandPublisher&&) noexcept = default;
CommandPublisher& CommandPublisher::operator=(CommandPublisher&& other) noexcept {
  if (this != &other) {
    close();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

Status CommandPublisher::publish(WorkerCommand command) {
  if (!cell_ || !cell_->open.load() || cell_->receiver_count.load() == 0) {
    return Error{std::string(kChannelClosedText)};
  }
  {
    std::unique_lock lock(cell_->command_mutex);
    auto* pending = std::get_if<NewWork>(&cell_->command);
    auto* target = std::get_if<Target>(&command);
    if (pending && target) {
      // Workers that have not taken the job yet must still get it: keep the
      // job and give it the new target. Workers that took it see the same
      // state_id and apply only the target.
      auto merged = std::make_unique<WorkState>(*pending->state);
      set_work_target(*merged, target->target);
      command = NewWork{std::move(merged)};
    }
    cell_->command = std::move(command);
    cell_->version.fetch_add(1);
  }
  // Taking wait_mutex orders this wake after any receiver's last look at the
  // version, so no receiver can miss it.
  std::lock_guard wait_lock(cell_->wait_mutex);
  cell_->changed.notify_all();
  return {};
}

WorkerCommandReceiver CommandPublisher::new_receiver() {
  return WorkerCommandReceiver(cell_);
}

void CommandPublisher::close() {
  if (!cell_) return;
  cell_->open.store(false);
  {
    std::lock_guard wait_lock(cell_->wait_mutex);
    cell_->changed.notify_all();
  }
  cell_.reset();
}

std::uint64_t CommandPublisher::version() const {
  return cell_ ? cell_->version.load() : 0;
}
std::uint64_t CommandPublisher::receiver_count() const {
  return cell_ ? cell_->receiver_count.load() : 0;
}

WorkerCommandReceiver::WorkerCommandReceiver(std::shared_ptr<cell_detail::Cell> cell)
    : cell_(std::move(cell)) {
  cell_->receiver_count.fetch_add(1);
}
WorkerCommandReceiver::~WorkerCommandReceiver() {
  if (cell_) cell_->receiver_count.fetch_sub(1);
}
WorkerCommandReceiver::WorkerCommandReceiver(WorkerCommandReceiver&& other) noexcept
    : cell_(std::move(other.cell_)), seen_version_(other.seen_version_) {}
WorkerCommandReceiver& WorkerCommandReceiver::operator=(WorkerCommandReceiver&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->receiver_count.fetch_sub(1);
    cell_ = std::move(other.cell_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

WorkerCommand WorkerCommandReceiver::take() {
  std::shared_lock lock(cell_->command_mutex);
  seen_version_ = cell_->version.load();
  return clone_worker_command(cell_->command);
}

std::optional<WorkerCommand> WorkerCommandReceiver::receive() {
  std::unique_lock lock(cell_->wait_mutex);
  cell_->changed.wait(
      lock, [&] { return !cell_->open.load() || cell_->version.load() != seen_version_; });
  if (!cell_->open.load()) return std::nullopt;
  lock.unlock();
  return take();
}

WorkerCommandReceiver::CheckResult WorkerCommandReceiver::check() {
  if (!cell_->open.load(std::memory_order_acquire)) return {CheckStatus::Closed, std::nullopt};
  if (cell_->version.load(std::memory_order_acquire) == seen_version_) {
    return {CheckStatus::Nothing, std::nullopt};
  }
  return {CheckStatus::Command, take()};
}

WorkerCommandReceiver::CheckResult WorkerCommandReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(cell_->wait_mutex);
  const bool changed = cell_->changed.wait_until(lock, deadline, [&] {
    return !cell_->open.load() || cell_->version.load() != seen_version_;
  });
  if (!cell_->open.load()) return {CheckStatus::Closed, std::nullopt};
  if (!changed) return {CheckStatus::Nothing, std::nullopt};
  lock.unlock();
  return {CheckStatus::Command, take()};
}

}  // namespace drovik::miner
