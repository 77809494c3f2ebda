#include "miner/share_view.h"

namespace drovik::miner {

// No client records shares yet, so there is nothing to show.
std::shared_ptr<const ShareStatsView> current_share_stats() {
  return nullptr;
}

}  // namespace drovik::miner
