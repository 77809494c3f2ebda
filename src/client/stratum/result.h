// The "result" member of a pool's answer: one of six shapes, read without a
// tag by trying them in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/stratum/attestation.h"
#include "client/stratum/json.h"
#include "common/status.h"

namespace drovik::stratum {

// true, false or null: the pool's verdict, above all on a share.
struct PlainResult {
  std::optional<bool> accepted;
  friend bool operator==(const PlainResult&, const PlainResult&) = default;
};

// [flag, text]
struct EthResult {
  bool accepted = false;
  std::string text;
  friend bool operator==(const EthResult&, const EthResult&) = default;
};

// XelisHash answer to mining.subscribe: [session, extranonce hex, size, pool public key hex].
struct SubscribeXelisResult {
  std::string session;
  std::string extranonce;
  std::uint32_t extranonce_size = 0;
  std::string public_key;
  friend bool operator==(const SubscribeXelisResult&, const SubscribeXelisResult&) = default;
};

// Classic answer to mining.subscribe: [[[method, id], ...], extranonce hex, size].
struct SubscribeResult {
  std::vector<std::pair<std::string, std::string>> subscriptions;
  std::string extranonce;
  std::uint32_t extranonce_size = 0;
  friend bool operator==(const SubscribeResult&, const SubscribeResult&) = default;
};

// {"accepted":bool,"block_hash":text or null}
struct ShareResult {
  bool accepted = false;
  std::optional<std::string> block_hash;
  friend bool operator==(const ShareResult&, const ShareResult&) = default;
};

using StratumResult = std::variant<PlainResult, EthResult, SubscribeXelisResult, SubscribeResult,
                                   VeskaAttestation, ShareResult>;

// Fails with "data did not match any variant of untagged enum StratumResult".
Expected<StratumResult> read_stratum_result(const JsonNode& node);

JsonValue to_json(const StratumResult& result);

// Plain(Some(true)), Eth((true, "x")), Subscribe(([("mining.notify", "1")], "ab", 4)), ...
std::string debug_text(const StratumResult& result);

// [("mining.notify", "1"), ...]
std::string debug_quoted_list(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace drovik::stratum
