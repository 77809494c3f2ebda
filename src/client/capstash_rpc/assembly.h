// Block assembly for solo mining against a CapStash node.
//
// Pure functions over bytes: hexadecimal text, the bech32 payout address,
// the coinbase transaction, transaction ids, the merkle root, the 76-byte
// header prefix and the template's transactions. Nothing is cached; all are safe to call
// from any thread. Every fallible function returns its first error as text.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace drovik::capstash {

using Bytes = std::vector<std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using HeaderPrefix = std::array<std::uint8_t, 76>;

// Strips every leading "0x" (lower-case only), then reads two digits per byte.
// The error names the template member `field`, never the text: a node may
// put anything there, the credentials it was sent included.
Expected<Bytes> decode_hex_text(std::string_view text, std::string_view field);
// The same, appended to `out` (left as it was on an error).
Status append_hex_text(std::string_view text, std::string_view field, Bytes& out);

// A display-order hash text turned into internal (reversed) byte order.
Expected<Hash32> parse_hash_hex(std::string_view text, std::string_view field);

void write_compact_size(std::uint64_t count, Bytes& out);

// Segwit v0 bech32 address (HRP "cap" or "caps") -> payout output script.
Expected<Bytes> decode_capstash_address(std::string_view address);

// Coinbase height push: length byte, minimal little-endian height with a sign
// byte when needed. Heights 1 to 16 stay data pushes.
void append_height_push(std::uint64_t height, Bytes& out);

// Height push, the "/drovik/" tag, the extranonce as 8 little-endian bytes.
Bytes build_coinbase_input_script(std::uint64_t height, std::uint64_t extranonce);

struct CoinbaseOutput {
  std::uint64_t value = 0;
  Bytes script;
};

Bytes serialize_coinbase(std::span<const std::uint8_t> input_script,
                         std::span<const CoinbaseOutput> outputs, bool with_witness);

struct Coinbase {
  Bytes block_form;     // with witness when a commitment was given
  Bytes stripped_form;  // never a witness; its hash is the coinbase id
};

Expected<Coinbase> build_coinbase_script(std::uint64_t height, std::uint64_t coinbase_value,
                                         std::span<const std::uint8_t> payout_script,
                                         std::optional<std::string_view> witness_commitment,
                                         std::uint64_t extranonce);

Expected<Hash32> capstash_merkle_root(std::vector<Hash32> ids);

// The `bits` text as an unsigned 32-bit hexadecimal number: optional "+",
// digits only. The error names the member, not the text.
Expected<std::uint32_t> parse_compact_bits(std::string_view bits);

Expected<HeaderPrefix> build_header_prefix(std::int64_t version,
                                           std::string_view previous_block_hash,
                                           const Hash32& merkle_root, std::uint64_t curtime,
                                           std::string_view bits);

// A template's transactions as its blocks carry them after the coinbase,
// read once per template.
struct TemplateTransactions {
  Bytes bytes;              // every transaction's data, in block order
  std::vector<Hash32> ids;  // in block order
};

// `transactions` is the template's member; it must be an array whose elements
// carry their data as hexadecimal text. A string `txid` is the id; `hash` only
// counts when `txid` is absent altogether; else the id is hashed from the data.
Expected<TemplateTransactions> read_template_transactions(const nlohmann::json& transactions);

// The ids that, folded into the coinbase's id in turn, give the merkle root
// of a block of the coinbase followed by transactions of `ids`: computed once
// per template, so that each job (each extranonce) costs a few hashes.
std::vector<Hash32> coinbase_merkle_branch(std::vector<Hash32> ids);
Hash32 merkle_root_with_coinbase(const Hash32& coinbase_id, std::span<const Hash32> branch);

// What stands between the header and the template's transactions: the
// transaction count (the coinbase included) and the coinbase.
Bytes block_suffix_head(const Coinbase& coinbase, std::size_t template_transactions);

}  // namespace drovik::capstash
