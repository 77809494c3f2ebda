#include "pow/rpc_block.h"

#include <google/protobuf/util/message_differencer.h>

namespace drovik::pow {

bool same_block(const RpcBlock& a, const RpcBlock& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace drovik::pow
