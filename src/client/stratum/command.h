// The request or notification part of a stratum line: a method and its
// params. Params whose JSON shape differs between dialects are variants read
// without a tag: the shapes are tried in declaration order and the first that
// fits wins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/stratum/json.h"
#include "client/stratum/pearl.h"
#include "common/status.h"

namespace drovik::stratum {

// --- mining.set_extranonce (also read as "set_extranonce") ---
struct SetExtranoncePlain {  // [extranonce, size]
  std::string extranonce;
  std::uint32_t size = 0;
  friend bool operator==(const SetExtranoncePlain&, const SetExtranoncePlain&) = default;
};
struct SetExtranonceSingle {  // [extranonce]
  std::string extranonce;
  friend bool operator==(const SetExtranonceSingle&, const SetExtranonceSingle&) = default;
};
struct SetExtranoncePlainEth {  // "extranonce"
  std::string extranonce;
  friend bool operator==(const SetExtranoncePlainEth&, const SetExtranoncePlainEth&) = default;
};
struct SetExtranonce {
  std::variant<SetExtranoncePlain, SetExtranonceSingle, SetExtranoncePlainEth> params;
  friend bool operator==(const SetExtranonce&, const SetExtranonce&) = default;
};

// --- mining.set_difficulty / mining.suggest_difficulty: [difficulty] ---
struct MiningSetDifficulty {
  double difficulty = 0;
  friend bool operator==(const MiningSetDifficulty&, const MiningSetDifficulty&) = default;
};
struct MiningSuggestDifficulty {
  double difficulty = 0;  // sent as a 32-bit float
  friend bool operator==(const MiningSuggestDifficulty&, const MiningSuggestDifficulty&) = default;
};

// --- mining.notify ---
struct MiningNotifyShort {  // [job id, [h1, h2, h3, h4], timestamp]
  std::string job_id;
  std::array<std::uint64_t, 4> header_hash{};
  std::uint64_t timestamp = 0;
  friend bool operator==(const MiningNotifyShort&, const MiningNotifyShort&) = default;
};
struct MiningNotifySimple {  // [job id, header hash hex]
  std::string job_id;
  std::string header_hash;
  friend bool operator==(const MiningNotifySimple&, const MiningNotifySimple&) = default;
};
struct MiningNotifyPearl {
  PearlNotifyParams params;
  friend bool operator==(const MiningNotifyPearl&, const MiningNotifyPearl&) = default;
};
struct MiningNotifyGeneric {  // any value; read element by element by the dialect
  JsonValue params;
  friend bool operator==(const MiningNotifyGeneric&, const MiningNotifyGeneric&) = default;
};
struct MiningNotify {
  std::variant<MiningNotifyShort, MiningNotifySimple, MiningNotifyPearl, MiningNotifyGeneric>
      params;
  friend bool operator==(const MiningNotify&, const MiningNotify&) = default;
};

// --- mining.subscribe ---
struct MiningSubscribeXelis {  // [agent, [algorithm, ...]]
  std::string agent;
  std::vector<std::string> algorithms;
  friend bool operator==(const MiningSubscribeXelis&, const MiningSubscribeXelis&) = default;
};
struct MiningSubscribeDefault {  // [agent]
  std::string agent;
  friend bool operator==(const MiningSubscribeDefault&, const MiningSubscribeDefault&) = default;
};
struct MiningSubscribeOptions {  // [agent, address name]
  std::string agent;
  std::string address_name;
  friend bool operator==(const MiningSubscribeOptions&, const MiningSubscribeOptions&) = default;
};
using MiningSubscribe =
    std::variant<MiningSubscribeXelis, MiningSubscribeDefault, MiningSubscribeOptions>;
struct Subscribe {
  MiningSubscribe params;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

// --- mining.attest: [client nonce, program name, program version] ---
struct Attest {
  std::string client_nonce;
  std::string program;
  std::string version;
  friend bool operator==(const Attest&, const Attest&) = default;
};

// --- mining.authorize ---
struct AuthorizePositional {  // [user, password, ...]
  std::vector<std::string> values;
  friend bool operator==(const AuthorizePositional&, const AuthorizePositional&) = default;
};
struct AuthorizeObject {  // any other value
  JsonValue value;
  friend bool operator==(const AuthorizeObject&, const AuthorizeObject&) = default;
};
using MiningAuthorizeParams = std::variant<AuthorizePositional, AuthorizeObject>;
struct Authorize {
  MiningAuthorizeParams params;
  friend bool operator==(const Authorize&, const Authorize&) = default;
};

// --- mining.submit ---
struct MiningSubmitShort {
  std::array<std::string, 3> values;
  friend bool operator==(const MiningSubmitShort&, const MiningSubmitShort&) = default;
};
struct MiningSubmitWithPowHash {
  std::array<std::string, 4> values;
  friend bool operator==(const MiningSubmitWithPowHash&, const MiningSubmitWithPowHash&) = default;
};
struct MiningSubmitLong {
  std::array<std::string, 5> values;
  friend bool operator==(const MiningSubmitLong&, const MiningSubmitLong&) = default;
};
struct MiningSubmitPearl {
  PearlSubmitParams params;
  friend bool operator==(const MiningSubmitPearl&, const MiningSubmitPearl&) = default;
};
struct MiningSubmitPearlCompact {
  PearlCompactSubmitParams params;
  friend bool operator==(const MiningSubmitPearlCompact&,
                         const MiningSubmitPearlCompact&) = default;
};
struct MiningSubmit {
  std::variant<MiningSubmitShort, MiningSubmitWithPowHash, MiningSubmitLong, MiningSubmitPearl,
               MiningSubmitPearlCompact>
      params;
  friend bool operator==(const MiningSubmit&, const MiningSubmit&) = default;
};

// --- mining.ping / mining.pong: params held as sent, none for null ---
struct MiningPing {
  std::optional<JsonValue> params;
  friend bool operator==(const MiningPing&, const MiningPing&) = default;
};
struct MiningPong {
  std::optional<JsonValue> params;
  friend bool operator==(const MiningPong&, const MiningPong&) = default;
};

// --- pearl.challenge ---
struct PearlChallengeParams {
  std::string seed;
  std::uint32_t difficulty = 0;
  friend bool operator==(const PearlChallengeParams&, const PearlChallengeParams&) = default;
};
struct PearlChallenge {
  PearlChallengeParams params;
  friend bool operator==(const PearlChallenge&, const PearlChallenge&) = default;
};

using StratumCommand = std::variant<SetExtranonce, MiningSetDifficulty, MiningSuggestDifficulty,
                                    MiningNotify, Subscribe, Attest, Authorize, MiningSubmit,
                                    MiningPing, MiningPong, PearlChallenge>;

// Whether `method` is one of the method names read ("set_extranonce" too).
bool is_method_name(std::string_view method);

// The method name written for a command ("mining.set_extranonce", ...).
std::string_view method_name(const StratumCommand& command);

// Reads a command from the members of a line's object; only "method" and
// "params" count. The error texts ("missing field `params`", "unknown variant
// ...", "data did not match any variant of untagged enum MiningSubmit", ...)
// only decide that the line is no command.
Expected<StratumCommand> read_stratum_command(const std::vector<const JsonNode*>& members);

// Reads the params of the method named `method` ("params" present).
Expected<StratumCommand> read_command_params(std::string_view method, const JsonNode& params);

// Writes "method" and "params" into `line`.
void write_command(const StratumCommand& command, JsonValue& line);

// The params as written ("params" is always written).
JsonValue params_json(const StratumCommand& command);

// MiningSetDifficulty((0.5,)), Subscribe(MiningSubscribeOptions(("agent", "address"))), ...
// mining.authorize shows its user only: every later value is hidden.
std::string debug_text(const StratumCommand& command);

}  // namespace drovik::stratum
