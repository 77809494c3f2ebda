// The node header of the known-answer vectors ("H1"), for tests.
#pragma once

#include <string>

#include "pow/rpc_block.h"

namespace drovik::testing {

inline std::string repeat_hex(const char* byte, int n = 32) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

inline pow::RpcBlockHeader vector_header_h1() {
  pow::RpcBlockHeader h;
  h.set_version(1);
  auto* level = h.add_parents();
  level->add_parent_hashes(repeat_hex("01"));
  level->add_parent_hashes(repeat_hex("02"));
  h.set_hash_merkle_root(repeat_hex("11"));
  h.set_accepted_id_merkle_root(repeat_hex("22"));
  h.set_utxo_commitment(repeat_hex("33"));
  h.set_timestamp(1700000000123);
  h.set_bits(0x1e7fffff);
  h.set_nonce(0x0123456789abcdef);
  h.set_daa_score(123456789);
  h.set_blue_work("1a2b3c");
  h.set_blue_score(98765);
  h.set_pruning_point(repeat_hex("44"));
  return h;
}

}  // namespace drovik::testing
