/*
 * Turns a node's block template into mining work in two stages, so that the reading happens once
 * per template and a further job needs only another extranonce. read_capstash_template checks the
 * members, stops at the first failure and gathers a KeptTemplate. capstash_job builds a coinbase,
 * merkle root and header from it and relies on those checks having passed. The template's key lets
 * plan_fetch tell a repeated template from new work, while refresh_due measures how much of a
 * job's nonce range is used. Both read the caller's TemplateState without changing it.
 */
#include "client/capstash_rpc/template.h"

#include <fmt/format.h>

#include <sodium.h>

#include <limits>

#include "client/capstash_rpc/assembly.h"
#include "common/check.h"
#include "crypto/sha256d.h"

namespace drovik::capstash {
namespace {

const nlohmann::json* member(const nlohmann::json& tmpl, std::string_view name) {
  // Null stands for a template that is no object as well as for an absent member. Any other result
  // points into `tmpl` and is good only while that value lives unchanged.
  if (!tmpl.is_object()) return nullptr;
  const auto it = tmpl.find(name);
  return it == tmpl.end() ? nullptr : &*it;
}

Error missing(std::string_view name) {
  return make_error("CapStash template is missing {}", name);
}

// The node's id text of one transaction, as sent.
const std::string& transaction_id_text(const nlohmann::json& tx) {
  // "hash" is consulted only when "txid" is absent; a "txid" that is not a string falls through to
  // "data". at() throws when "data" is absent, so the array must have been checked beforehand.
  const auto txid = tx.find("txid");
  if (txid != tx.end()) {
    if (txid->is_string()) return txid->get_ref<const std::string&>();
  } else if (const auto hash = tx.find("hash"); hash != tx.end() && hash->is_string()) {
    return hash->get_ref<const std::string&>();
  }
  return tx.at("data").get_ref<const std::string&>();
}

}  // namespace

Expected<std::string> template_string(const nlohmann::json& tmpl, std::string_view name) {
  const nlohmann::json* value = member(tmpl, name);
  if (value == nullptr || !value->is_string()) return missing(name);
  return value->get<std::string>();
}

Expected<std::uint64_t> template_integer(const nlohmann::json& tmpl, std::string_view name) {
  const nlohmann::json* value = member(tmpl, name);
  if (value == nullptr || !value->is_number_unsigned()) {
    // The reader stores non-negative integers as unsigned; a negative one is refused.
    return missing(name);
  }
  return value->get<std::uint64_t>();
}

Expected<std::int64_t> template_version(const nlohmann::json& tmpl) {
  const nlohmann::json* value = member(tmpl, "version");
  if (value == nullptr || !value->is_number_integer()) return missing("version");
  // is_number_integer also holds for unsigned values, so those above the signed maximum need their
  // own refusal: 9223372036854775808 would come out negative from the conversion below.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return missing("version");
  }
  return value->get<std::int64_t>();
}

Expected<pow::U256> capstash_target(const nlohmann::json& tmpl, std::string_view bits) {
  if (const nlohmann::json* target = member(tmpl, "target");
      target != nullptr && target->is_string()) {
    // A target string that is malformed is an error and does not fall back to the bits; only an
    // absent or non-string target does. The 32 bytes correspond to 64 hexadecimal digits.
    auto bytes = decode_hex_text(target->get_ref<const std::string&>(), "target");
    if (!bytes) return std::move(bytes).error();
    if (bytes->size() != 32)
      return make_error("CapStash target must be 32 bytes, got {}", bytes->size());
    return pow::u256_from_be_chunks(*bytes);
  }
  auto compact = parse_compact_bits(bits);
  if (!compact) return std::move(compact).error();
  return pow::compact_bits_to_target(*compact);
}

std::string u256_hex(const pow::U256& value) {
  // Limb 3 is the most significant. The zero padding to 16 digits keeps every limb in its place:
  // the value 1 gives 63 zeros and then a 1.
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", value.limbs[3], value.limbs[2], value.limbs[1],
                     value.limbs[0]);
}

TemplateKey build_template_key(const nlohmann::json& transactions,
                               std::string_view previous_block_hash, std::string_view bits,
                               const pow::U256& target, std::uint64_t height, std::uint64_t curtime,
                               std::uint64_t coinbase_value,
                               std::optional<std::string_view> witness_commitment) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto feed = [&state](std::string_view text) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
  };
  // An absent commitment feeds the same text as an empty one.
  feed(fmt::format("{}:{}:{}:{}:{}:{}:{}", previous_block_hash, bits, u256_hex(target), height,
                   curtime, coinbase_value, witness_commitment.value_or("")));
  for (const nlohmann::json& tx : transactions) {
    // The separator keeps the borders between ids: "ab", "c" feed ":ab:c" while "a", "bc" feed
    // ":a:bc". The order of the transactions counts too, so a reordered list gives another key.
    feed(":");
    feed(transaction_id_text(tx));
  }
  TemplateKey key;
  crypto_hash_sha256_final(&state, key.data());
  return key;
}

Expected<KeptTemplate> read_capstash_template(const nlohmann::json& tmpl,
                                              std::string_view payout_address) {
  KeptTemplate kept;
  auto previous = template_string(tmpl, "previousblockhash");
  if (!previous) return std::move(previous).error();
  // The bits are required even when the template brings its own target, because the header and the
  // key both contain them.
  auto bits = template_string(tmpl, "bits");
  if (!bits) return std::move(bits).error();
  auto version = template_version(tmpl);
  if (!version) return std::move(version).error();
  auto curtime = template_integer(tmpl, "curtime");
  if (!curtime) return std::move(curtime).error();
  auto height = template_integer(tmpl, "height");
  if (!height) return std::move(height).error();
  auto coinbase_value = template_integer(tmpl, "coinbasevalue");
  if (!coinbase_value) return std::move(coinbase_value).error();
  auto target = capstash_target(tmpl, *bits);
  if (!target) return std::move(target).error();

  if (const nlohmann::json* difficulty = member(tmpl, "difficulty");
      difficulty != nullptr && difficulty->is_number()) {
    kept.network_difficulty = difficulty->get<double>();
  }
  auto payout_script = decode_capstash_address(payout_address);
  if (!payout_script) return std::move(payout_script).error();
  if (const nlohmann::json* value = member(tmpl, "default_witness_commitment");
      value != nullptr && value->is_string()) {
    kept.witness_commitment = value->get<std::string>();
    // Decoded only to prove that it is hexadecimal. The text itself is kept, since the key and the
    // coinbase builder take it in that form.
    auto script = decode_hex_text(*kept.witness_commitment, "default_witness_commitment");
    if (!script) return std::move(script).error();
  }
  const nlohmann::json* transactions = member(tmpl, "transactions");
  if (transactions == nullptr || !transactions->is_array()) return missing("transactions");
  // This must succeed before the key is built, because build_template_key reads each element's
  // "data" without a check of its own.
  auto read = read_template_transactions(*transactions);
  if (!read) return std::move(read).error();
  // The header's texts are checked once here, so no job's header can fail.
  if (auto prefix = build_header_prefix(*version, *previous, Hash32{}, *curtime, *bits); !prefix)
    return std::move(prefix).error();

  // The target too: a template whose target alone changed is other work.
  kept.key = build_template_key(*transactions, *previous, *bits, *target, *height, *curtime,
                                *coinbase_value, kept.witness_commitment);
  kept.height = *height;
  kept.curtime = *curtime;
  kept.coinbase_value = *coinbase_value;
  kept.version = *version;
  // The two texts are moved out only now: the header check and the key above still read them.
  kept.previous_block_hash = std::move(*previous);
  kept.bits = std::move(*bits);
  kept.target = *target;
  kept.payout_script = std::move(*payout_script);
  // The count has to be taken before the next line moves the ids away.
  kept.transaction_count = read->ids.size();
  kept.merkle_branch = coinbase_merkle_branch(std::move(read->ids));
  // A template without transaction bytes leaves the shared pointer as it was default-made.
  if (!read->bytes.empty()) kept.transactions = pow::Shared<Bytes>(std::move(read->bytes));
  return kept;
}

pow::MiningBlock capstash_job(const KeptTemplate& kept, std::uint64_t extranonce,
                              bool devfee_session) {
  // The commitment was read as hexadecimal with the template: nothing here can fail.
  auto coinbase = build_coinbase_script(kept.height, kept.coinbase_value, kept.payout_script,
                                        kept.witness_commitment, extranonce);
  DROVIK_CHECK(coinbase.has_value());
  // Between jobs of one template only the coinbase differs, so hashing it and folding the result
  // with the kept branch gives the new root without touching the other transactions.
  const Hash32 merkle_root =
      merkle_root_with_coinbase(crypto::sha256d(coinbase->stripped_form), kept.merkle_branch);
  auto prefix = build_header_prefix(kept.version, kept.previous_block_hash, merkle_root,
                                    kept.curtime, kept.bits);
  // The same call passed in read_capstash_template with an all-zero merkle root; the root is the
  // only argument that differs here.
  DROVIK_CHECK(prefix.has_value());

  pow::PoolJob job;
  // Jobs of the same height share this id, whatever their extranonce.
  job.job_id = std::to_string(kept.height);
  // ntime is the low 32 bits of the template time as eight digits: 1700000000 becomes "6553f100".
  // The block suffix gets its own head, holding this job's coinbase, and a share in the kept
  // transactions.
  job.capstash_work = pow::CapstashWork{
      .extranonce2 = "",
      .ntime = fmt::format("{:08x}", static_cast<std::uint32_t>(kept.curtime)),
      .block_suffix = pow::CapstashBlockSuffix{block_suffix_head(*coinbase, kept.transaction_count),
                                               kept.transactions},
      .header_prefix = *prefix,
  };
  job.timestamp = kept.curtime;
  job.target = kept.target;
  job.nonce_mask = 0xFFFFFFFF;
  job.devfee = devfee_session;
  return job;
}

Expected<CapstashTemplate> parse_capstash_template(const nlohmann::json& tmpl,
                                                   std::string_view payout_address,
                                                   std::uint64_t extranonce, bool devfee_session) {
  auto kept = read_capstash_template(tmpl, payout_address);
  if (!kept) return std::move(kept).error();
  CapstashTemplate result;
  result.network_difficulty = kept->network_difficulty;
  result.template_key = kept->key;
  result.job = capstash_job(*kept, extranonce, devfee_session);
  result.height = kept->height;
  return result;
}

FetchPlan plan_fetch(const TemplateState& state, const TemplateKey& template_key, bool deliver) {
  // A known template is not stored again, yet its job is still handed out if no earlier fetch did
  // so. A first fetch with `deliver` false and a second with it true therefore give {true, false}
  // and then {false, true}.
  if (state.last_template_key && *state.last_template_key == template_key) {
    return {.is_new = false, .deliver_job = deliver && !state.job_delivered};
  }
  return {.is_new = true, .deliver_job = deliver};
}

bool refresh_due(const TemplateState& state, std::uint64_t hash_counter) {
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge count.
  // With 1,000,000,000 hashes at the job and a counter of 5,000,000,000, the 4,000,000,000 done
  // exceed the limit of 3,221,225,472, so a refresh is due if a template is kept.
  const std::uint64_t done =
      hash_counter > state.hashes_at_job ? hash_counter - state.hashes_at_job : 0;
  return done >= kRefreshHashes && state.last_template.has_value();
}

}  // namespace drovik::capstash
