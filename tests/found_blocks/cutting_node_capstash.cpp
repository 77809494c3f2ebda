#include "found_blocks/cutting_node.h"

namespace drovik::testing {

// Not built yet.
std::unique_ptr<CuttingNode> capstash_cutting_node(Cut) {
  return nullptr;
}

}  // namespace drovik::testing
