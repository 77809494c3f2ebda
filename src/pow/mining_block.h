// The mining job record: the unit of work that every pool and node client
// hands to the miner and, with the found nonce filled in, the found share that
// a worker sends back.
//
// A `MiningBlock` is a plain value that owns everything inside it; copying it
// (`clone_mining_block`) gives a fully independent record. Sharing between
// workers happens one level up (the work state holds it by reference count),
// and a shared record is never changed in place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pow/rpc_block.h"
#include "pow/u256.h"

namespace drovik::pow {

struct CapstashWork {
  std::string extranonce2;                                // hexadecimal; empty for the node client
  std::string ntime;                                      // header time as hexadecimal text
  std::optional<std::vector<std::uint8_t>> block_suffix;  // after the 80-byte header
  std::array<std::uint8_t, 76> header_prefix{};           // header without its nonce

  friend bool operator==(const CapstashWork&, const CapstashWork&) = default;
};

// A node block template as the node sent it; a found one names its finder.
struct Template {
  Template() = default;
  Template(RpcBlock b, bool devfee_mark = false) : block(std::move(b)), devfee(devfee_mark) {}

  RpcBlock block;
  bool devfee = false;
  std::string worker_label;  // the finder's label, set when the block is found

  friend bool operator==(const Template& a, const Template& b) {
    return a.devfee == b.devfee && same_block(a.block, b.block);
  }
};

// A flat job (stratum, Xelis node, CapStash node).
struct PoolJob {
  std::string job_id;
  std::optional<std::string> block_hash;
  std::optional<std::string> pow_hash_hex;
  std::string worker_label;
  std::optional<std::string> block_template;
  std::optional<CapstashWork> capstash_work;
  std::optional<std::string> pearl_proof;
  std::array<std::uint8_t, 32> pre_pow_hash{};
  std::uint64_t timestamp = 0;
  std::uint64_t nonce = 0;
  double difficulty = 0.0;
  U256 target{};
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
  bool devfee = false;
  std::optional<std::array<std::uint8_t, 64>> xelis_job;  // extra nonce ‖ public key
  std::optional<std::array<std::uint8_t, 76>> pearl_header;

  friend bool operator==(const PoolJob&, const PoolJob&) = default;
};

// Either variant. A client hands the miner std::optional<MiningBlock>; the
// empty value means that the node is not synced.
using MiningBlock = std::variant<Template, PoolJob>;

// An independent deep copy.
inline MiningBlock clone_mining_block(const MiningBlock& block) {
  return block;
}

inline bool is_devfee(const MiningBlock& block) {
  return std::visit([](const auto& b) { return b.devfee; }, block);
}

}  // namespace drovik::pow
