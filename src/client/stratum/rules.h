// The pure rules of a stratum pool session: names, share targets from a
// pool difficulty, the nonce space from an extranonce, the CapStash header
// and the share keys. Every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"
#include "pow/algorithm.h"
#include "pow/mining_block.h"
#include "pow/u256.h"

namespace drovik::stratum {

inline constexpr std::string_view kAgent = "drovik/1.0.91";
inline constexpr std::string_view kDefaultWorker = "default_worker";
// The maker's own pool, which takes Pearl's compact submit form.
inline constexpr std::string_view kMakerPoolLabel = "drovik";

// "host:port[/worker]" split at the first "/"; the worker is "default_worker"
// when there is none.
struct ServerText {
  std::string host_port;
  std::string worker;
};
ServerText split_server_text(std::string_view server);

// Short pool name: first host label, whole IP addresses, "pool" when empty.
std::string pool_label(std::string_view host_port);

// The name under which a session authorizes and submits.
std::string build_address_name(pow::Algorithm algorithm, std::string_view address,
                               std::string_view worker);

// The difficulty shown for a share: its own, else `fallback` (Pearl always
// the fallback); nothing when that is 0.
std::optional<double> shown_share_difficulty(pow::Algorithm algorithm, const pow::MiningBlock& job,
                                             double fallback);
// The same as text with four decimals, "?" for nothing.
std::string format_share_difficulty(pow::Algorithm algorithm, const pow::MiningBlock& job,
                                    double fallback);

// --- difficulty ---

// The share target of a pool difficulty for `algorithm` (the rules that make
// the local filter and the pool agree). `host_port` picks the capstash base.
// Errors: "Scaled Cryptix difficulty is too small", "... rounded to zero",
// "Cryptix target overflow", "Invalid XelisHash difficulty", "Invalid Pearl
// difficulty", "Difficulty exponent too large", "Target is too big".
Expected<pow::U256> pool_target_for(pow::Algorithm algorithm, float difficulty,
                                    std::string_view host_port);

// Debug form: "Uint256([l0, l1, l2, l3])".
std::string u256_debug(const pow::U256& value);

// The pearl.challenge target: word i = min(d, 256) / 64 keeps d mod 64 bits
// cleared at the top, words before it are 0, words after it all ones.
pow::U256 pearl_challenge_target(std::uint32_t difficulty);

// --- extranonce ---

struct NonceSpace {
  std::uint64_t nonce_fixed = 0;
  std::uint64_t nonce_mask = ~0ULL;
  std::optional<std::array<std::uint8_t, 32>> xelis_extranonce;
  std::optional<std::uint32_t> extranonce2_size;
};

// Largest CapStash extranonce2 taken from a pool. Every job carries one of
// that size in its coinbase and as text, so the pool's number sizes memory
// and work per job; pools use 4 or 8 bytes and no coinbase needs more.
inline constexpr std::uint32_t kMaxExtranonce2Bytes = 32;

// What an extranonce means for `algorithm`; `text` is without its "0x".
// Refusals of an over-wide extranonce are also logged (they name `worker`);
// a CapStash extranonce2 size above kMaxExtranonce2Bytes is refused.
Expected<NonceSpace> nonce_space_for(pow::Algorithm algorithm, std::string_view text,
                                     std::uint32_t size, std::string_view worker);

// Unsigned base-16 number: empty is 0, one leading "+", at most 2^64 - 1.
Expected<std::uint64_t> parse_hex_u64(std::string_view text);

// Drops one leading "0x" or "0X".
std::string_view strip_0x(std::string_view text);

// Hex decoding with a readable error ("Odd number of digits", "Invalid
// character 'g' at position 3").
Expected<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// --- CapStash jobs ---

Expected<std::array<std::uint8_t, 32>> parse_capstash_hash(std::string_view label,
                                                           std::string_view text);
Expected<std::uint32_t> parse_capstash_u32(std::string_view label, std::string_view text);

// `size` bytes, big-endian, from the low bytes of `r` (zeros before them).
std::string extranonce2_text(std::uint64_t r, std::uint32_t size);

struct CapStashNotify {
  std::string job_id;
  std::string prev_hash;
  std::string coinbase1;
  std::string coinbase2;
  std::vector<std::string> merkle_branch;
  std::string version;
  std::string nbits;
  std::string ntime;
  bool clean_jobs = false;
};

// The 76-byte header without its nonce for one extranonce2.
Expected<std::array<std::uint8_t, 76>> capstash_header_prefix(const CapStashNotify& notify,
                                                              std::string_view extranonce1,
                                                              std::string_view extranonce2);

// --- share submission ---

// The job id before a "_" followed only by digits, else the whole id.
std::string_view base_job_id(std::string_view job_id);

}  // namespace drovik::stratum
