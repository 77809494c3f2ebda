#include "miner/found_share.h"

#include "log/log.h"
#include "pow/found_block.h"

namespace drovik::miner {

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
    log::error("drovik::miner", "{} {}: Failed submitting block: {}", prefix, log_label,
               sender.closing.stop_requested() ? "miner closing" : "channel closed");
  }
  return solved;
}

}  // namespace drovik::miner
