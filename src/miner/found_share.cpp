#include "miner/found_share.h"

#include "log/log.h"
#include "miner/log_target.h"
#include "pow/found_block.h"

namespace drovik::miner {
namespace {

void log_held_closed(const std::optional<log::RepeatedLine::Held>& held) {
  if (!held) return;
  log::error(kLogTarget,
             "Failed submitting blocks: channel closed: {} more in the last {}s; the last by {}",
             held->count, held->span.count(), held->last);
}

}  // namespace

bool report_found_block(std::string_view prefix, std::string_view log_label,
                        std::string_view finder_label, FoundShareSender& sender,
                        pow::MiningBlock block, pow::Algorithm algorithm) {
  bool solved = false;
  if (auto* tmpl = std::get_if<pow::Template>(&block)) {
    tmpl->worker_label = std::string(finder_label);
    pow::log_found_block(block, algorithm);
    solved = true;
  } else {
    std::get<pow::PoolJob>(block).worker_label = std::string(finder_label);
  }

  Sender<pow::MiningBlock> clone = [&] {
    std::lock_guard lock(sender.mutex);
    return sender.sender;
  }();
  if (clone.send(std::move(block), sender.closing.get_token())) {
    if (sender.closing.stop_requested()) {
      sender.dropped_at_close.fetch_add(1, std::memory_order_relaxed);
      return solved;
    }
    const auto verdict = sender.channel_closed.record(std::chrono::steady_clock::now(), log_label);
    if (verdict.full) {
      log::error(kLogTarget, "{} {}: Failed submitting block: channel closed", prefix, log_label);
    }
    log_held_closed(verdict.summary);
  }
  return solved;
}

void report_dropped_finds(FoundShareSender& sender) {
  if (const auto dropped = sender.dropped_at_close.exchange(0, std::memory_order_relaxed)) {
    log::debug(kLogTarget, "{} found shares dropped: the miner is closing", dropped);
  }
  log_held_closed(sender.channel_closed.drain(std::chrono::steady_clock::now()));
}

}  // namespace drovik::miner
