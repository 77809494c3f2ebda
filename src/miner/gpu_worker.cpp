#include "miner/gpu_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "common/text.h"
#include "log/log.h"
#include "miner/cpu_hashers.h"
#include "miner/log_target.h"
#include "miner/nonce_space.h"
#include "miner/past_jobs.h"
#include "miner/process_flags.h"
#include "pow/found_block.h"

namespace drovik::miner {
namespace {

// Where the nonce space is the full 64 bits, a job is treated as used up this
// close to the end.
constexpr std::uint64_t kFullSpaceLimit = 0xFFFFFFFFFFFE795FULL;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("back end threw: {}", escape_control(e.what()));
  } catch (...) {
    return "back end threw an unknown exception";
  }
}

// Runs one back-end call; an escaped exception becomes its error text.
template <typename F>
auto guarded(F&& call) -> Expected<decltype(call())> {
  using R = decltype(call());
  try {
    if constexpr (std::is_void_v<R>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (...) {
    return Error{exception_text(std::current_exception())};
  }
}

// A back-end call that answers with an error text.
Status checked(const Expected<plugin_abi::ErrorText>& answer) {
  if (!answer) return answer.error();
  if (answer->has_value()) return Error{escape_control(**answer)};
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > ~a ? ~0ULL : a + b;
}

void add_saturating(HashCounter& counter, std::uint64_t amount) {
  if (amount == 0) return;
  std::uint64_t old = counter.load(std::memory_order_relaxed);
  while (
      !counter.compare_exchange_weak(old, saturating_add(old, amount), std::memory_order_relaxed)) {
  }
}

pow::Hash32 limb_bytes(const U256& value) {
  pow::Hash32 bytes{};
  std::memcpy(bytes.data(), value.limbs.data(), 32);
  return bytes;
}

// The error text of create_worker as lines: "\n" ends a line, a "\r" before
// it belongs to the break, blank lines are skipped.
std::vector<std::string> error_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!trim(line).empty()) {
      if (lines.size() == kGpuErrorMaxLines) break;
      lines.push_back(escape_control(line));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

enum class BatchEnd { Done, Failed, Backoff };

class GpuThread {
 public:
  explicit GpuThread(GpuWorkerBundle bundle)
      : b_(std::move(bundle)),
        give_ups_(b_.give_ups ? b_.give_ups : std::make_shared<GpuGiveUps>()) {}

  Status run() {
    auto entry_label = guarded([&] { return b_.entry->label(); });
    label_ = safe_gpu_label(entry_label ? *entry_label : std::string("?"));

    auto created = create();
    if (!created.worker) {
      (void)b_.ready.send(true);
      log_create_failure(created.error);
      return {};
    }
    worker_ = std::move(created.worker);
    (void)b_.ready.send(false);
    refresh_label();
    registry_label_ = label_;
    b_.worker_registry->insert(registry_label_, b_.own_counter, b_.backend);
    set_mining();

    Status result;
    for (;;) {
      result = loop();
      if (!gave_up_) break;
      // Only a new back-end worker can bring the device back; the other
      // workers and the connection go on meanwhile.
      worker_.reset();
      loaded_ = false;
      const std::string& reason = result.error().message;
      const auto pause = next_pause();
      // A rebuilt worker that never mined was not counted again.
      const bool counted = std::exchange(counted_, false);
      shown_mining_ = false;
      if (counted && b_.fleet && b_.fleet->gave_up(registry_label_, reason, pause)) {
        // The connection ends; the next one builds every worker afresh.
        log_turn_end(reason, pause);
        (void)wait_taking_commands(std::nullopt);
        log::info(kLogTarget, "GPU {}: Closing thread", label_);
        return {};
      }
      if (!rebuild(reason, pause)) return {};
    }
    if (!result)
      log::error(kLogTarget, "GPU {}: Thread crashed: {}", label_, result.error().message);
    worker_.reset();  // before the entry and the rest of the bundle
    return result;
  }

 private:
  void log_create_failure(const plugin_abi::ErrorText& error) {
    if (!error) {
      log::error(kLogTarget, "GPU {}: Failed to initialize. Skipping device.", label_);
      return;
    }
    const auto lines = error_lines(*error);
    if (lines.empty()) {
      log::error(kLogTarget, "GPU {}: Failed to initialize. Skipping device. Error: <empty>",
                 label_);
      return;
    }
    log::error(kLogTarget, "GPU {}: Failed to initialize. Skipping device. Error: {}", label_,
               lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      log::error(kLogTarget, "GPU {}: {}", label_, lines[i]);
    }
  }

  void refresh_label() {
    auto label = guarded([&] { return worker_->label(); });
    label_ = safe_gpu_label(label ? *label : std::string());
  }

  Status loop() {
    gave_up_ = false;
    failed_in_row_ = 0;
    for (;;) {
      if (!job_) {
        log::debug(kLogTarget, "GPU {}: Waiting for new state", label_);
        auto command = b_.receiver.receive();
        if (!command) {
          log::error(kLogTarget, "GPU {}: Channel error: {}", label_, kChannelClosedText);
          return {};
        }
        if (std::holds_alternative<Close>(*command)) {
          log::info(kLogTarget, "GPU {}: Received close command", label_);
          return {};
        }
        if (auto* work = std::get_if<NewWork>(&*command)) take(std::move(*work));
        continue;
      }
      // The miner closes and Close follows: a batch launched now would only
      // add finds for the close to hand off or drop.
      if (closing()) {
        switch (wait_taking_commands(std::nullopt)) {
          case Waited::Elapsed:
          case Waited::Closed:
            log::info(kLogTarget, "GPU {}: Closing thread", label_);
            return {};
          case Waited::ChannelClosed:
            return Error{std::string(kChannelClosedText)};
        }
      }

      const BatchEnd end = run_batch();
      if (end == BatchEnd::Failed) {
        // Steady mining is a minute without a failed batch.
        mining_since_.reset();
        steady_ = false;
        if (++failed_in_row_ >= kGpuMaxFailedBatches) {
          gave_up_ = true;
          return make_error("GPU batch failed {} times in a row: {}", failed_in_row_,
                            last_failure_);
        }
        // The miner's commands are taken meanwhile, so Close ends the pause.
        const auto pause = b_.backoff.after(failed_in_row_);
        switch (wait_taking_commands(std::chrono::steady_clock::now() + pause)) {
          case Waited::Elapsed:
            break;
          case Waited::Closed:
            log::info(kLogTarget, "GPU {}: Closing thread", label_);
            return {};
          case Waited::ChannelClosed:
            return Error{std::string(kChannelClosedText)};
        }
      } else if (end == BatchEnd::Backoff) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }

      auto checked_command = b_.receiver.check();
      if (checked_command.status == WorkerCommandReceiver::CheckStatus::Closed) {
        return Error{std::string(kChannelClosedText)};
      }
      if (checked_command.status == WorkerCommandReceiver::CheckStatus::Nothing) continue;
      if (!apply(*checked_command.command)) {
        log::info(kLogTarget, "GPU {}: Closing thread", label_);
        return {};
      }
    }
  }

  // Takes a command that arrived while hashing or waiting; false for Close.
  bool apply(WorkerCommand& command) {
    if (auto* work = std::get_if<NewWork>(&command)) {
      take(std::move(*work));
    } else if (auto* target = std::get_if<Target>(&command)) {
      if (job_) change_target(target->target);
    } else if (std::holds_alternative<Pause>(command)) {
      if (job_) remember(false);
      job_.reset();
    } else {
      return false;
    }
    return true;
  }

  plugin_abi::CreateWorkerResult create() {
    auto created = guarded([&] { return b_.entry->create_worker(); });
    if (!created) return {nullptr, created.error().message};
    return std::move(*created);
  }

  enum class Waited { Elapsed, Closed, ChannelClosed };

  // Takes the miner's commands until `deadline` (none: until Close); Close
  // and a closed cell end the wait early.
  Waited wait_taking_commands(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      WorkerCommandReceiver::CheckResult got;
      if (deadline) {
        got = b_.receiver.receive_until(*deadline);
      } else if (auto command = b_.receiver.receive()) {
        got = {WorkerCommandReceiver::CheckStatus::Command, std::move(command)};
      } else {
        got = {WorkerCommandReceiver::CheckStatus::Closed, std::nullopt};
      }
      if (got.status == WorkerCommandReceiver::CheckStatus::Nothing) return Waited::Elapsed;
      if (got.status == WorkerCommandReceiver::CheckStatus::Closed) return Waited::ChannelClosed;
      if (!apply(*got.command)) return Waited::Closed;
    }
  }

  // Counts a give-up of the device (across miners, see GpuGiveUps) and
  // gives the pause before its next worker.
  std::chrono::milliseconds next_pause() {
    return b_.rebuild_backoff.after(give_ups_->count_give_up(registry_label_));
  }

  // After a give-up: waits `pause`, taking the miner's commands meanwhile,
  // and builds a new back-end worker, until one comes up; each failure to
  // build one counts as a give-up. False when the miner closed.
  bool rebuild(const std::string& reason, std::chrono::milliseconds pause) {
    for (;;) {
      const auto due = std::chrono::steady_clock::now() + pause;
      // The other devices may give up in the same moment and end the turn:
      // the line says what comes next only once that is known.
      const auto settle = std::min(b_.give_up_settle, std::chrono::steady_clock::duration(pause));
      if (wait_taking_commands(std::chrono::steady_clock::now() + settle) != Waited::Elapsed) {
        const auto ended = b_.fleet ? b_.fleet->turn_ended() : std::nullopt;
        if (ended) {
          log_turn_end(reason, *ended);
        } else {
          log::error(kLogTarget, "GPU {}: Gave up: {}", label_, reason);
        }
        log::info(kLogTarget, "GPU {}: Closing thread", label_);
        return false;
      }
      log::error(kLogTarget, "GPU {}: Gave up: {}; building a new worker in {}", label_, reason,
                 pause_text(pause));
      if (wait_taking_commands(due) != Waited::Elapsed) {
        log::info(kLogTarget, "GPU {}: Closing thread", label_);
        return false;
      }
      auto created = create();
      if (created.worker) {
        worker_ = std::move(created.worker);
        log::info(kLogTarget, "GPU {}: New worker built", label_);
        return true;
      }
      const auto lines = created.error ? error_lines(*created.error) : std::vector<std::string>{};
      log::error(kLogTarget, "GPU {}: Failed to build a new worker{}{}", label_,
                 lines.empty() ? "" : ": ", lines.empty() ? "" : lines.front());
      pause = next_pause();
    }
  }

  void log_turn_end(const std::string& reason, std::chrono::milliseconds pause) {
    log::error(kLogTarget, "GPU {}: Gave up: {}; no GPU worker is left mining: reconnecting in {}",
               label_, reason, pause_text(pause));
  }

  static std::string pause_text(std::chrono::milliseconds pause) {
    if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
    return fmt::format("{}ms", pause.count());
  }

  // The worker mines: it counts as mining again.
  void set_mining() {
    if (counted_) return;
    counted_ = true;
    if (b_.fleet) b_.fleet->mining(registry_label_);
  }

  // A good batch: the device counts as mining again from its first one; its
  // rebuild pauses start over only once it has mined for `steady_mining`
  // without a failed batch, so a device that flaps keeps waiting longer.
  void mined_batch() {
    if (!counted_) {
      log::info(kLogTarget, "GPU {}: Mining again", label_);
      set_mining();
    }
    if (!shown_mining_) {
      shown_mining_ = true;
      if (b_.fleet) b_.fleet->mined(registry_label_);
    }
    if (steady_) return;
    const auto now = b_.steady_now();
    if (!mining_since_) mining_since_ = now;
    if (now - *mining_since_ < b_.steady_mining) return;
    steady_ = true;
    give_ups_->mined_steadily(registry_label_);
  }

  // A NewWork for the work in hand (a target folded into it by the cell, or
  // the same job handed over again) keeps what the back end has loaded, the
  // nonce total and the shared cursors, so no nonce is hashed, and no share
  // sent, twice; only the record and target change. Work switched away from
  // resumes where it was left when it comes back; finished work stays finished.
  void take(NewWork work) {
    WorkIdentity identity = work_identity(*work.state);
    if (job_ && identity == identity_) {
      const bool new_target = work.state->target != job_->target;
      work.state->capstash_nonce_cursor = job_->capstash_nonce_cursor;
      work.state->pearl_nonce_cursor = job_->pearl_nonce_cursor;
      job_ = std::move(work.state);
      if (new_target) push_target();
      return;
    }
    if (job_) remember(false);
    job_ = std::move(work.state);
    identity_ = std::move(identity);
    loaded_ = false;
    nonce_total_ = 0;
    warned_candidates_ = warned_results_ = warned_start_list_ = false;
    if (auto past = past_.take(identity_)) {
      nonce_total_ = past->progress.nonce_total;
      job_->capstash_nonce_cursor = std::move(past->progress.capstash_cursor);
      job_->pearl_nonce_cursor = std::move(past->progress.pearl_cursor);
      if (past->finished) finish_job();
    }
  }

  void change_target(const U256& target) {
    set_work_target(*job_, target);
    push_target();
  }

  // A Xelis back end takes a new target as it is; any other loads the job again.
  void push_target() {
    if (job_->algorithm == Algorithm::Xelishash && loaded_) {
      const auto view = work_view(*job_);
      if (guarded([&] { worker_->update_target(view); })) return;
    }
    loaded_ = false;
  }

  void remember(bool finished) {
    past_.remember(identity_, {nonce_total_, job_->capstash_nonce_cursor, job_->pearl_nonce_cursor},
                   finished);
  }

  void finish_job() {
    remember(true);
    job_.reset();
  }

  Status load() {
    const auto view = work_view(*job_);
    const WorkState& s = *job_;
    auto done = guarded([&] {
      if (s.capstash_header) {
        worker_->load_capstash_work(*s.capstash_header, view);
      } else if (s.xelis_work) {
        worker_->load_xelis_work(*s.xelis_work, view);
      } else if (s.pearl_header) {
        worker_->load_pearl_work(*s.pearl_header, view);
      } else {
        worker_->load_work(s.pow_prefix, view);
      }
    });
    if (!done) return done.error();
    loaded_ = true;
    return {};
  }

  BatchEnd fail(std::string text) {
    last_failure_ = std::move(text);
    return BatchEnd::Failed;
  }

  std::uint64_t batch_count(bool hashes) {
    auto n =
        guarded([&] { return hashes ? worker_->hashes_per_batch() : worker_->nonces_per_batch(); });
    return n ? *n : 0;
  }

  // Reserves max(n, 1) nonces of a shared cursor below `bound` (inclusive
  // upper end of the range's end); nullopt when the job is used up.
  static std::optional<std::uint64_t> reserve(std::atomic<std::uint64_t>& cursor, std::uint64_t n,
                                              std::uint64_t bound) {
    std::uint64_t v = cursor.load();
    for (;;) {
      const std::uint64_t step = std::max<std::uint64_t>(n, 1);
      if (step > ~v || v + step > bound) return std::nullopt;
      if (cursor.compare_exchange_weak(v, v + step)) return v;
    }
  }

  BatchEnd launch() {
    const WorkState& s = *job_;
    std::optional<std::span<const std::uint64_t>> list;
    if (s.algorithm == Algorithm::Pearl || s.algorithm == Algorithm::Capstash) {
      const bool pearl = s.algorithm == Algorithm::Pearl;
      const auto& cursor = pearl ? s.pearl_nonce_cursor : s.capstash_nonce_cursor;
      if (!cursor) return BatchEnd::Backoff;
      const std::uint64_t n = batch_count(false);
      if (pearl && n > kGpuMaxStartList) {
        if (!warned_start_list_) {
          log::warn(kLogTarget, "GPU {}: Batch of {} nonces is too large for a start list", label_,
                    n);
          warned_start_list_ = true;
        }
        return fail(fmt::format("batch of {} nonces is too large", n));
      }
      const auto start = reserve(*cursor, n, pearl ? s.nonce_mask : (std::uint64_t{1} << 32));
      if (!start) return BatchEnd::Backoff;
      if (pearl) {
        pearl_list_.resize(n);
        for (std::uint64_t k = 0; k < n; ++k) {
          pearl_list_[k] = ((*start + k) & s.nonce_mask) | s.nonce_fixed;
        }
        list = std::span<const std::uint64_t>(pearl_list_);
      } else {
        capstash_list_[0] = *start;
        list = std::span<const std::uint64_t>(capstash_list_);
      }
    }
    auto launched =
        guarded([&] { worker_->launch_batch(list, s.nonce_mask, s.nonce_fixed, s.timestamp); });
    if (!launched) return fail(launched.error().message);
    return BatchEnd::Done;
  }

  BatchEnd run_batch() {
    if (!loaded_) {
      if (auto loaded = load(); !loaded) return fail(loaded.error().message);
    }
    if (const BatchEnd launched = launch(); launched != BatchEnd::Done) return launched;

    if (auto synced = checked(guarded([&] { return worker_->sync(); })); !synced) {
      log::warn(kLogTarget, "GPU {}: Worker sync failed: {}", label_, synced.error().message);
      if (auto recovered = checked(guarded([&] { return worker_->recover(); })); !recovered) {
        log::warn(kLogTarget, "GPU {}: Sync recovery failed: {}", label_,
                  recovered.error().message);
      }
      return fail(synced.error().message);
    }
    candidates_.clear();
    if (auto copied = checked(guarded([&] { return worker_->copy_output(candidates_); }));
        !copied) {
      log::error(kLogTarget, "GPU {}: Failed to copy output: {}", label_, copied.error().message);
      return fail(copied.error().message);
    }
    failed_in_row_ = 0;
    mined_batch();
    refresh_label();

    auto results = guarded([&] { return worker_->take_results(); });
    if (!results) {
      log::warn(kLogTarget, "GPU {}: Failed to take results: {}", label_, results.error().message);
    } else if (*results) {
      check_results(**results);
    } else {
      check_candidates();
    }
    count();
    return BatchEnd::Done;
  }

  // Hashes `nonce` of the job on this thread.
  void cpu_hash(std::uint64_t nonce, U256& value, pow::Hash32& bytes, bool& gives_bytes) {
    std::visit(
        [&](const auto& precomputed) {
          const auto hasher = cpu_hasher(*job_, precomputed);
          hasher.hash(nonce, value, bytes);
          gives_bytes = decltype(hasher)::kGivesBytes;
        },
        job_->precomputed);
  }

  bool closing() const { return b_.found_share_sender->closing.stop_requested(); }

  // Once the miner closes without a hand-off (a pool session), the batch's
  // checks end at its first find: the rest would only be dropped and counted.
  // A node client takes its blocks at the hand-off, so a batch that returns
  // after the close is checked whole.
  bool finds_dropped_at_close() const { return closing() && !b_.found_share_sender->undelivered; }

  // True when the rest of the batch goes unchecked: the job is finished (a
  // node template was found), or the find was dropped at the miner's close.
  bool report(std::uint64_t nonce, const U256& value, const pow::Hash32& bytes, bool gives_bytes,
              const std::optional<std::string>* proof = nullptr) {
    std::optional<std::span<const std::uint8_t, 32>> raw;
    if (gives_bytes) raw.emplace(bytes);
    auto found = pow::build_found_block(*job_->block, job_->algorithm, nonce, value, raw);
    if (!found) return false;
    if (proof != nullptr) {
      if (auto* share = std::get_if<pow::PoolJob>(&*found)) share->pearl_proof = *proof;
    }
    if (report_found_block("GPU", label_, label_, *b_.found_share_sender, std::move(*found),
                           job_->algorithm)) {
      finish_job();
      return true;
    }
    return finds_dropped_at_close();
  }

  // Keeps the first `max` items; one WARN per job.
  template <typename T>
  void cut(std::vector<T>& items, std::size_t max, bool& warned, std::string_view what) {
    if (items.size() <= max) return;
    if (!warned) {
      log::warn(kLogTarget, "GPU {}: Back end gave {} {} in one batch; only {} are checked", label_,
                items.size(), what, max);
      warned = true;
    }
    items.resize(max);
  }

  void check_candidates() {
    const Algorithm algorithm = job_->algorithm;
    if (algorithm == Algorithm::Pearl || algorithm == Algorithm::Xelishash) return;
    cut(candidates_, kGpuMaxCandidates, warned_candidates_, "candidates");
    const std::size_t checked_count = algorithm == Algorithm::Hoohash
                                          ? candidates_.size()
                                          : std::min<std::size_t>(1, candidates_.size());
    for (std::size_t i = 0; i < checked_count; ++i) {
      const std::uint64_t nonce = candidates_[i];
      U256 value{};
      pow::Hash32 bytes{};
      bool gives_bytes = false;
      cpu_hash(nonce, value, bytes, gives_bytes);
      if (pow::meets_target(value, job_->target)) {
        if (report(nonce, value, bytes, gives_bytes)) return;
        continue;
      }
      if (algorithm == Algorithm::Cryptix) {
        const auto target = limb_bytes(job_->target);
        log::warn(kLogTarget,
                  "CRYPTIX TRACE invalid nonce gpu={} state_id={} nonce={:016x} cpu_pow={} "
                  "target={}",
                  label_, job_->state_id, nonce, to_hex(bytes.data(), bytes.size()),
                  to_hex(target.data(), target.size()));
      }
    }
  }

  void check_results(std::vector<plugin_abi::GpuResult>& results) {
    cut(results, kGpuMaxResults, warned_results_, "results");
    for (const auto& result : results) {
      if (!job_) return;
      U256 claimed{};
      claimed.limbs = result.hash;
      if (job_->algorithm == Algorithm::Pearl) {
        const bool accepted = result.proof.has_value() || pearl_compact_submit_active.load() ||
                              pow::meets_target(claimed, job_->target);
        if (accepted && report(result.nonce, claimed, limb_bytes(claimed), true, &result.proof)) {
          return;
        }
        continue;
      }
      // The CPU hash decides: a back end cannot forge a share.
      U256 value{};
      pow::Hash32 bytes{};
      bool gives_bytes = false;
      cpu_hash(result.nonce, value, bytes, gives_bytes);
      (void)gives_bytes;
      if (value != claimed) {
        log::warn(kLogTarget,
                  "GPU {}: Result for nonce {:016x} does not match its CPU hash; dropped", label_,
                  result.nonce);
        continue;
      }
      if (pow::meets_target(value, job_->target) &&
          report(result.nonce, value, limb_bytes(value), true)) {
        return;
      }
    }
  }

  void count() {
    const std::uint64_t nonces = batch_count(false);
    const std::uint64_t hashes = batch_count(true);
    nonce_total_ = saturating_add(nonce_total_, nonces);
    log::debug(kLogTarget, "GPU {}: Adding {} hashes ({} nonces), total nonces tried: {}", label_,
               hashes, nonces, nonce_total_);
    add_saturating(*b_.hash_counter, hashes);
    add_saturating(*b_.own_counter, hashes);
    if (!job_) return;

    const NonceSpace space(job_->nonce_mask, job_->nonce_fixed, hashed_nonce_bits(job_->algorithm));
    const bool used_up =
        space.size() ? nonce_total_ >= *space.size() : nonce_total_ > kFullSpaceLimit;
    if (!used_up) return;
    log::error(kLogTarget,
               "GPU {}: Nonce exhaustion detected. Disconnecting to request new extranonce.",
               label_);
    finish_job();
    if (b_.nonce_space_exhausted) b_.nonce_space_exhausted();
  }

  GpuWorkerBundle b_;
  std::shared_ptr<GpuGiveUps> give_ups_;
  plugin_abi::Owned<plugin_abi::GpuWorker> worker_;
  std::string label_;
  std::unique_ptr<WorkState> job_;
  bool loaded_ = false;
  std::uint64_t nonce_total_ = 0;
  WorkIdentity identity_;
  struct Progress {
    std::uint64_t nonce_total = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> capstash_cursor;
    std::shared_ptr<std::atomic<std::uint64_t>> pearl_cursor;
  };
  PastJobs<Progress> past_;
  int failed_in_row_ = 0;
  bool gave_up_ = false;
  bool counted_ = false;  // counted as mining by the fleet
  // The API report was told that this back-end worker mines.
  bool shown_mining_ = false;
  // The first good batch since the last failed one, and whether the worker
  // has mined steadily since.
  std::optional<std::chrono::steady_clock::time_point> mining_since_;
  bool steady_ = false;
  std::string registry_label_;
  std::string last_failure_;
  bool warned_candidates_ = false;
  bool warned_results_ = false;
  bool warned_start_list_ = false;
  std::vector<std::uint64_t> candidates_;
  std::array<std::uint64_t, 1> capstash_list_{};
  std::vector<std::uint64_t> pearl_list_;
};

}  // namespace

plugin_abi::WorkView work_view(const WorkState& state) {
  plugin_abi::WorkView view;
  view.algorithm = state.algorithm;
  view.state_id = state.state_id;
  view.target = state.target.limbs;
  view.nonce_mask = state.nonce_mask;
  view.nonce_fixed = state.nonce_fixed;
  view.timestamp = state.timestamp;
  view.pow_prefix = state.pow_prefix;
  if (state.xelis_work) view.xelis_work = *state.xelis_work;
  if (state.capstash_header) view.capstash_header = *state.capstash_header;
  if (state.pearl_header) view.pearl_header = *state.pearl_header;
  return view;
}

std::string safe_gpu_label(std::string_view label) {
  if (trim(label).empty()) return "?";
  return escape_control(label, kGpuLabelMaxBytes);
}

Status gpu_worker_thread(GpuWorkerBundle bundle) {
  return GpuThread(std::move(bundle)).run();
}

}  // namespace drovik::miner
