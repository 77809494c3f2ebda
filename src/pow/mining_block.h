// The mining job record: the unit of work that every pool and node client
// hands to the miner and, with the found nonce filled in, the found share that
// a worker sends back.
//
// A `MiningBlock` is a value; what a node sent that may take megabytes (a
// template's transactions, a Xelis template text, a node block) is held as a
// `Shared` buffer that is never changed, so a copy (`clone_mining_block`,
// each found block) costs only its small fields and the job, its finds and
// their pending submissions hold one buffer between them. Sharing between
// workers happens one level up too (the work state holds the record by
// reference count), and a shared record is never changed in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pow/rpc_block.h"
#include "pow/u256.h"

namespace drovik::pow {

// An immutable value held by reference count: copies share one buffer.
// Compared by contents (one buffer is equal to itself at once). Empty (null)
// only when default-made. Thread-safe as a `shared_ptr<const T>` is.
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}

  explicit operator bool() const { return value_ != nullptr; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  const T* get() const { return value_.get(); }

  friend bool operator==(const Shared& a, const Shared& b) {
    if (a.value_ == b.value_) return true;
    return a.value_ && b.value_ && *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

// What follows a CapStash block's 80-byte header: the transaction count and
// the coinbase, which are each job's own (its extranonce), then the
// template's other transactions, which every job of the template shares.
struct CapstashBlockSuffix {
  std::vector<std::uint8_t> head;
  Shared<std::vector<std::uint8_t>> transactions;  // empty: none

  std::size_t size() const { return head.size() + (transactions ? transactions->size() : 0); }
  friend bool operator==(const CapstashBlockSuffix&, const CapstashBlockSuffix&) = default;
};

struct CapstashWork {
  std::string extranonce2;                          // hexadecimal; empty for the node client
  std::string ntime;                                // header time as hexadecimal text
  std::optional<CapstashBlockSuffix> block_suffix;  // after the 80-byte header
  std::array<std::uint8_t, 76> header_prefix{};     // header without its nonce

  friend bool operator==(const CapstashWork&, const CapstashWork&) = default;
};

// A node block template as the node sent it; a found one names its finder
// and carries its nonce beside the shared block, whose header keeps the
// node's.
struct Template {
  Template() : block(empty_block()) {}
  Template(RpcBlock b, bool devfee_mark = false) : block(std::move(b)), devfee(devfee_mark) {}

  Shared<RpcBlock> block;  // never empty
  bool devfee = false;
  std::string worker_label;            // the finder's label, set when the block is found
  std::optional<std::uint64_t> nonce;  // set when the block is found

  // The header as it is submitted: the node's, with the found nonce.
  RpcBlockHeader submitted_header() const {
    RpcBlockHeader header = block->header();
    if (nonce) header.set_nonce(*nonce);
    return header;
  }

  // The node's blocks compare field by field (`same_block`).
  friend bool operator==(const Template& a, const Template& b) {
    return a.devfee == b.devfee && a.nonce == b.nonce &&
           (a.block.get() == b.block.get() || same_block(*a.block, *b.block));
  }

 private:
  // One empty block for every template made empty: no allocation each.
  static const Shared<RpcBlock>& empty_block() {
    static const Shared<RpcBlock> empty{RpcBlock()};
    return empty;
  }
};

// A flat job (stratum, Xelis node, CapStash node).
struct PoolJob {
  std::string job_id;
  std::optional<std::string> block_hash;
  std::optional<std::string> pow_hash_hex;
  std::string worker_label;
  Shared<std::string> block_template;  // a Xelis node's template text; empty: none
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

// A copy: its own small fields, the node's bytes shared.
inline MiningBlock clone_mining_block(const MiningBlock& block) {
  return block;
}

inline bool is_devfee(const MiningBlock& block) {
  return std::visit([](const auto& b) { return b.devfee; }, block);
}

}  // namespace drovik::pow
