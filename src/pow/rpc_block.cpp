#include "pow/rpc_block.h"

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

namespace drovik::pow {

bool same_block(const RpcBlock& a, const RpcBlock& b) {
  // A copy of a block equals it, NaN difficulty included.
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

}  // namespace drovik::pow
