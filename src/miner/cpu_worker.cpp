#include "miner/cpu_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>

#include "log/log.h"
#include "miner/cpu_hashers.h"
#include "miner/log_target.h"
#include "miner/nonce_space.h"
#include "miner/past_jobs.h"
#include "platform/thread.h"
#include "pow/found_block.h"

namespace drovik::miner {
namespace {

class CpuWorker {
 public:
  explicit CpuWorker(CpuWorkerBundle bundle)
      : b_(std::move(bundle)),
        label_(fmt::format("#{} CPU", b_.worker_index)),
        closing_(b_.found_share_sender->closing.get_token()) {}

  Status run() {
    b_.worker_registry->insert(label_, b_.own_counter);
    for (;;) {
      // Once the miner closes, nothing is hashed any more: its Close follows.
      if (!work_ || closing_.stop_requested()) {
        auto command = b_.receiver.receive();
        if (!command) {
          log::error(kLogTarget, "CPU {}: Channel error: {}", label_, kChannelClosedText);
          return {};
        }
        if (std::holds_alternative<Close>(*command)) {
          log::info(kLogTarget, "CPU {}: Received close command", label_);
          return {};
        }
        if (auto* work = std::get_if<NewWork>(&*command)) take(std::move(*work));
        continue;  // Target and Pause change nothing while idle
      }

      auto checked = run_batch();
      if (checked.status == WorkerCommandReceiver::CheckStatus::Closed) {
        return Error{std::string(kChannelClosedText)};
      }
      if (checked.status == WorkerCommandReceiver::CheckStatus::Nothing) continue;
      auto& command = *checked.command;
      if (auto* work = std::get_if<NewWork>(&command)) {
        take(std::move(*work));
      } else if (auto* target = std::get_if<Target>(&command)) {
        if (work_) set_work_target(*work_, target->target);
      } else if (std::holds_alternative<Pause>(command)) {
        if (work_) remember(false);
        work_.reset();
      } else {
        log::info(kLogTarget, "CPU {}: Closing thread", label_);
        return {};
      }
    }
  }

 private:
  // A NewWork for the work in hand (a target folded into it by the cell, or
  // the same job handed over again) changes only the record and target; the
  // cursor goes on, so no nonce is hashed, and no share sent, twice. Work
  // switched away from is remembered and resumed where it was left when it
  // comes back; finished work (solved or used up) stays finished.
  void take(NewWork work) {
    WorkIdentity identity = work_identity(*work.state);
    if (work_ && identity == identity_) {
      work_ = std::move(work.state);
      return;
    }
    if (work_) remember(false);
    work_ = std::move(work.state);
    identity_ = std::move(identity);
    space_ = NonceSpace(work_->nonce_mask, work_->nonce_fixed, hashed_nonce_bits(work_->algorithm));
    cursor_ = b_.worker_index;
    if (auto past = past_.take(identity_)) {
      cursor_ = past->progress;
      if (past->finished) finish_job();
    }
  }

  void remember(bool finished) { past_.remember(identity_, cursor_, finished); }

  void finish_job() {
    remember(true);
    work_.reset();
  }

  void count(std::uint64_t hashes) {
    if (hashes == 0) return;
    b_.hash_counter->fetch_add(hashes, std::memory_order_relaxed);
    b_.own_counter->fetch_add(hashes, std::memory_order_relaxed);
  }

  // Hashes a batch and returns what the cell holds after it: the command
  // that ended it early, or a look taken at its end.
  WorkerCommandReceiver::CheckResult run_batch() {
    auto taken = std::visit(
        [&](const auto& precomputed) {
          const auto hasher = cpu_hasher(*work_, precomputed);
          return space_.low_run() ? hash_batch<true>(hasher) : hash_batch<false>(hasher);
        },
        work_->precomputed);
    return taken ? std::move(*taken) : b_.receiver.check();
  }

  // A command seen after a find ends the batch and is returned.
  template <bool kLowRun, typename Hasher>
  std::optional<WorkerCommandReceiver::CheckResult> hash_batch(const Hasher& hasher) {
    std::uint64_t nonces = std::max<std::uint64_t>(b_.batch_nonces, 1);
    bool used_up = false;
    if (auto size = space_.size()) {
      const std::uint64_t left = cursor_ < *size ? (*size - cursor_ - 1) / b_.worker_count + 1 : 0;
      if (left <= nonces) {
        nonces = left;
        used_up = true;
      }
    }
    const std::uint64_t step = b_.worker_count;
    std::array<std::uint8_t, 32> bytes{};
    U256 value{};
    std::uint64_t hashed = 0;
    std::optional<WorkerCommandReceiver::CheckResult> taken;
    while (hashed < nonces) {
      // A close ends the batch at once, however easy the target: a find
      // each nonce would otherwise take the batch's every nonce to see it.
      if (closing_.stop_requested()) [[unlikely]] {
        count(hashed);
        return std::nullopt;
      }
      const std::uint64_t nonce =
          kLowRun ? space_.fixed() | (cursor_ & space_.free_bits()) : space_.nonce(cursor_);
      hasher.hash(nonce, value, bytes);
      cursor_ += step;
      ++hashed;
      if (pow::meets_target(value, work_->target)) [[unlikely]] {
        if (report(nonce, value, bytes, Hasher::kGivesBytes)) {
          count(hashed);
          finish_job();
          return std::nullopt;
        }
        // The send may have waited long for room: work replaced meanwhile
        // is left now, not at the batch's end; against an easy target each
        // nonce up to there would be another stale find.
        auto checked = b_.receiver.check();
        if (checked.status != WorkerCommandReceiver::CheckStatus::Nothing) {
          taken = std::move(checked);
          break;
        }
      }
    }
    count(hashed);
    if (used_up && hashed == nonces) {
      if (!work_->used_up_reported || !work_->used_up_reported->exchange(true)) {
        log::warn(kLogTarget, "CPU {}: Nonce space of job {} is used up; waiting for new work",
                  label_, work_->state_id);
      }
      finish_job();
    }
    return taken;
  }

  bool report(std::uint64_t nonce, const U256& value, const std::array<std::uint8_t, 32>& bytes,
              bool gives_bytes) {
    std::optional<std::span<const std::uint8_t, 32>> raw;
    if (gives_bytes) raw.emplace(bytes);
    auto found = pow::build_found_block(*work_->block, work_->algorithm, nonce, value, raw);
    if (!found) return false;
    return report_found_block("CPU", label_, label_, *b_.found_share_sender, std::move(*found),
                              work_->algorithm);
  }

  CpuWorkerBundle b_;
  std::string label_;
  std::stop_token closing_;
  std::unique_ptr<WorkState> work_;
  NonceSpace space_{0, 0, 0};
  std::uint64_t cursor_ = 0;
  WorkIdentity identity_;
  PastJobs<std::uint64_t> past_;
};

}  // namespace

Status cpu_worker_thread(CpuWorkerBundle bundle) {
  // Busy on every processor: the session's threads (share submission, the
  // pool's answers, the console) must not queue behind the hashing.
  platform::lower_current_thread_priority();
  return CpuWorker(std::move(bundle)).run();
}

}  // namespace drovik::miner
