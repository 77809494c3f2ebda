// The node's block as a block template carries it: the generated node
// protocol record. The miner reads and writes only the header; every other
// field (and any field a newer node added) goes back to the node unchanged.
//
// Plain values: copying copies everything (texts and lists included).
#pragma once

#include "protowire/protowire.pb.h"

namespace drovik::pow {

using RpcBlock = ::protowire::RpcBlock;
using RpcBlockHeader = ::protowire::RpcBlockHeader;
using RpcBlockLevelParents = ::protowire::RpcBlockLevelParents;

// A block holding just `header`.
inline RpcBlock block_with_header(RpcBlockHeader header) {
  RpcBlock block;
  *block.mutable_header() = std::move(header);
  return block;
}

// Field-by-field equality, unknown fields included.
bool same_block(const RpcBlock& a, const RpcBlock& b);

}  // namespace drovik::pow
