/*
 * Labels a find, logs it if it is a node block, and sends it to the client on the thread of the
 * worker that found it. A failed send is sorted by cause: at the miner's close the block is handed
 * over or counted, otherwise the closed channel is logged. Repeats of both log lines are held back
 * in the shared sender until the report functions write their counts.
 */
#include "miner/found_share.h"

#include "log/log.h"
#include "miner/log_target.h"
#include "pow/found_block.h"

namespace drovik::miner {
namespace {

constexpr std::string_view kClosedMany = "Failed submitting blocks: channel closed";

// The counts held back: those due, or all of them.
void write_held_finds(FoundShareSender& sender, bool all) {
  const auto now = sender.clock->now();
  const auto take = [&](log::RepeatedLine& line) { return all ? line.drain(now) : line.due(now); };
  pow::write_held_found_blocks(take(sender.found_blocks));
  log::write_held(log::Level::Error, kLogTarget, kClosedMany, take(sender.channel_closed));
}

}  // namespace

bool report_found_block(std::string_view prefix, std::string_view log_label,
                        std::string_view finder_label, FoundShareSender& sender,
                        pow::MiningBlock block, pow::Algorithm algorithm) {
  bool solved = false;
  if (auto* tmpl = std::get_if<pow::Template>(&block)) {
    tmpl->worker_label = std::string(finder_label);
    // Logged before the send, which moves the block away; the line therefore appears even if the
    // send fails.
    pow::log_found_block(block, algorithm, sender.found_blocks, sender.clock->now());
    solved = true;
  } else {
    std::get<pow::PoolJob>(block).worker_label = std::string(finder_label);
  }

  // The lock ends with the lambda, so a worker blocked on a full channel does not keep the others
  // from copying the sender.
  Sender<pow::MiningBlock> clone = [&] {
    std::lock_guard lock(sender.mutex);
    return sender.sender;
  }();
  if (auto unsent = clone.send(std::move(block), sender.closing.get_token())) {
    if (sender.closing.stop_requested()) {
      if (sender.undelivered) {
        sender.undelivered(std::move(*unsent));
      } else {
        // Relaxed order is enough for a bare tally that publishes no other data.
        sender.dropped_at_close.fetch_add(1, std::memory_order_relaxed);
      }
      return solved;
    }
    log::write_repeated(sender.channel_closed, sender.clock->now(), log::Level::Error, kLogTarget,
                        kClosedMany, log_label, [&] {
                          log::error(kLogTarget, "{} {}: Failed submitting block: channel closed",
                                     prefix, log_label);
                        });
  }
  return solved;
}

void report_dropped_finds(FoundShareSender& sender) {
  // Reading and zeroing in one step keeps a second call from reporting the same drops again.
  if (const auto dropped = sender.dropped_at_close.exchange(0, std::memory_order_relaxed)) {
    log::debug(kLogTarget, "{} found shares dropped: the miner is closing", dropped);
  }
  write_held_finds(sender, true);
}

void report_due_finds(FoundShareSender& sender) {
  write_held_finds(sender, false);
}

}  // namespace drovik::miner
