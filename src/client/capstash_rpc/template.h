// Reading a CapStash node's block template into a miner job.
//
// Pure functions: the client owns the extranonce counter and the template
// state and passes them in; nothing here does I/O or keeps state. Errors are
// returned as text, first failing step only.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "pow/mining_block.h"
#include "pow/u256.h"

namespace drovik::capstash {

// Three quarters of the 2^32 nonces of one job.
inline constexpr std::uint64_t kRefreshHashes = 3ull << 30;

// SHA-256 of what tells one template from another (`build_template_key`).
using TemplateKey = std::array<std::uint8_t, 32>;

// What a session keeps of a template: everything its jobs are built from,
// read once. The transactions are shared with every job built from it and
// every block found in them; nothing else of the node's answer is kept.
struct KeptTemplate {
  TemplateKey key{};
  std::optional<double> network_difficulty;
  std::uint64_t height = 0;
  std::uint64_t curtime = 0;
  std::uint64_t coinbase_value = 0;
  std::int64_t version = 0;
  std::string previous_block_hash;
  std::string bits;
  pow::U256 target{};
  std::vector<std::uint8_t> payout_script;
  std::optional<std::string> witness_commitment;
  std::size_t transaction_count = 0;  // the coinbase not counted
  pow::Shared<std::vector<std::uint8_t>> transactions;
  std::vector<std::array<std::uint8_t, 32>> merkle_branch;  // `coinbase_merkle_branch`
};

struct CapstashTemplate {
  std::optional<double> network_difficulty;
  TemplateKey template_key{};
  pow::MiningBlock job;
  std::uint64_t height = 0;
};

// A required string member, else "CapStash template is missing {}".
Expected<std::string> template_string(const nlohmann::json& tmpl, std::string_view name);

// A required non-negative integer fitting in 64 bits; floats and exponent
// forms count as missing.
Expected<std::uint64_t> template_integer(const nlohmann::json& tmpl, std::string_view name);

// `version`: any signed 64-bit integer.
Expected<std::int64_t> template_version(const nlohmann::json& tmpl);

// The share target: the `target` string when present, else the compact bits.
Expected<pow::U256> capstash_target(const nlohmann::json& tmpl, std::string_view bits);

// A 256-bit value as 64 lower-case hexadecimal digits, the most significant
// first.
std::string u256_hex(const pow::U256& value);

// SHA-256 of the text by which an unchanged template is recognised: the
// previous block hash, bits, the target the job is mined to (`u256_hex`),
// height, time, coinbase value and witness commitment joined by ":", then
// ":" and each transaction's id text as sent (its data when it has none).
// `transactions` must be an array whose elements all carry a string `data`.
TemplateKey build_template_key(const nlohmann::json& transactions,
                               std::string_view previous_block_hash, std::string_view bits,
                               const pow::U256& target, std::uint64_t height, std::uint64_t curtime,
                               std::uint64_t coinbase_value,
                               std::optional<std::string_view> witness_commitment);

// Reads one template for `payout_address`; the first failing step's error.
Expected<KeptTemplate> read_capstash_template(const nlohmann::json& tmpl,
                                              std::string_view payout_address);

// The job of a read template with the given extranonce: its coinbase, merkle
// root and header are its own, the template's transactions shared.
pow::MiningBlock capstash_job(const KeptTemplate& kept, std::uint64_t extranonce,
                              bool devfee_session);

// Both steps at once.
Expected<CapstashTemplate> parse_capstash_template(const nlohmann::json& tmpl,
                                                   std::string_view payout_address,
                                                   std::uint64_t extranonce, bool devfee_session);

// What the client remembers between fetches.
struct TemplateState {
  std::optional<TemplateKey> last_template_key;
  std::optional<KeptTemplate> last_template;
  // BLAKE3 of the last template's bytes as the node wrote them.
  std::optional<std::array<std::uint8_t, 32>> last_result_digest;
  bool job_delivered = false;
  std::uint64_t hashes_at_job = 0;
};

struct FetchPlan {
  bool is_new = false;       // store the template, advance the job counter, log
  bool deliver_job = false;  // hand this fetch's job to the miner
};

FetchPlan plan_fetch(const TemplateState& state, const TemplateKey& template_key, bool deliver);

// A counter below `hashes_at_job` counts as no hashes done.
bool refresh_due(const TemplateState& state, std::uint64_t hash_counter);

}  // namespace drovik::capstash
