#include "client/stratum/line.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "client/stratum/codec.h"

namespace drovik::stratum {
namespace {

struct DialectCase {
  const char* dialect;
  const char* line;     // as received or sent
  const char* debug;    // the decoded line's debug text
  const char* encoded;  // nullptr: re-encodes to `line` byte for byte
};

class StratumDialectLines : public ::testing::TestWithParam<DialectCase> {};

TEST_P(StratumDialectLines, DecodeToTypeAndReencodeExactly) {
  const auto& c = GetParam();
  auto decoded = parse_stratum_line(c.line, false);
  ASSERT_TRUE(std::holds_alternative<StratumLine>(decoded))
      << c.dialect << ": " << std::get<StratumCodecError>(decoded).display();
  const auto& line = std::get<StratumLine>(decoded);
  EXPECT_EQ(debug_text(line), c.debug) << c.dialect;
  auto text = encode_line_text(line);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, c.encoded ? c.encoded : c.line) << c.dialect;
}

const DialectCase kDialectCases[] = {
    // Positional dialects (memhash, cryptix and the like).
    {"default", R"({"id":1,"method":"mining.subscribe","params":["drovik/1.0.91","kaspa:qz.w1"]})",
     R"(StratumLine { id: Some(1), payload: StratumCommand(Subscribe(MiningSubscribeOptions(("drovik/1.0.91", "kaspa:qz.w1")))), jsonrpc: None })",
     nullptr},
    {"default",
     R"({"id":1,"result":[[["mining.set_difficulty","1"],["mining.notify","1"]],"0a1b",4],"error":null})",
     R"(StratumLine { id: Some(1), payload: StratumResult { result: Subscribe(([("mining.set_difficulty", "1"), ("mining.notify", "1")], "0a1b", 4)) }, jsonrpc: None })",
     R"({"id":1,"result":[[["mining.set_difficulty","1"],["mining.notify","1"]],"0a1b",4]})"},
    {"default", R"({"id":2,"method":"mining.authorize","params":["kaspa:qz.w1","x"]})",
     R"(StratumLine { id: Some(2), payload: StratumCommand(Authorize(Positional(["kaspa:qz.w1", <hidden>]))), jsonrpc: None })",
     nullptr},
    {"default", R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})",
     R"(StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((0.5,))), jsonrpc: None })",
     nullptr},
    {"default",
     R"({"id":null,"method":"mining.notify","params":["j1",[1,18446744073709551615,3,4],1700000000000]})",
     R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyShort(("j1", [1, 18446744073709551615, 3, 4], 1700000000000)))), jsonrpc: None })",
     nullptr},
    {"default",
     R"({"id":3,"method":"mining.submit","params":["kaspa:qz.w1","j1","0x00000000000000ff"]})",
     R"(StratumLine { id: Some(3), payload: StratumCommand(MiningSubmit(MiningSubmitShort("kaspa:qz.w1", "j1", "0x00000000000000ff"))), jsonrpc: None })",
     nullptr},
    {"default", R"({"id":3,"result":true,"error":null})",
     R"(StratumLine { id: Some(3), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: None })",
     R"({"id":3,"result":true})"},
    {"default", R"({"id":3,"result":null,"error":[21,"Job not found",null]})",
     R"(StratumLine { id: Some(3), payload: StratumError { error: StratumError(JobNotFound, "Job not found", Some(Null)) }, jsonrpc: None })",
     R"({"id":3,"error":["job-not-found","Job not found",null]})"},
    // Hoohash: header as hex text, shares with their PoW hash.
    {"hoohash", R"({"id":null,"method":"mining.notify","params":["7f","00ff00ff"]})",
     R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifySimple(("7f", "00ff00ff")))), jsonrpc: None })",
     nullptr},
    {"hoohash", R"({"id":9,"method":"mining.submit","params":["w","7f","0x01","abcd"]})",
     R"(StratumLine { id: Some(9), payload: StratumCommand(MiningSubmit(MiningSubmitWithPowHash("w", "7f", "0x01", "abcd"))), jsonrpc: None })",
     nullptr},
    // XelisHash.
    {"xelishash", R"({"id":1,"method":"mining.subscribe","params":["drovik/1.0.91",["xel/v3"]]})",
     R"(StratumLine { id: Some(1), payload: StratumCommand(Subscribe(MiningSubscribeXelis(("drovik/1.0.91", ["xel/v3"])))), jsonrpc: None })",
     nullptr},
    {"xelishash",
     R"({"id":1,"result":["s1","abcd",32,"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"]})",
     R"(StratumLine { id: Some(1), payload: StratumResult { result: SubscribeXelis(("s1", "abcd", 32, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")) }, jsonrpc: None })",
     nullptr},
    {"xelishash", R"({"id":null,"method":"mining.notify","params":["j2","ts","ff00",1,true]})",
     R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String("j2"), String("ts"), String("ff00"), Number(1), Bool(true)]))), jsonrpc: None })",
     nullptr},
    // CapStash.
    {"capstash", R"({"id":1,"method":"mining.subscribe","params":["drovik/1.0.91"]})",
     R"(StratumLine { id: Some(1), payload: StratumCommand(Subscribe(MiningSubscribeDefault(("drovik/1.0.91",)))), jsonrpc: None })",
     nullptr},
    {"capstash",
     R"({"id":4,"method":"mining.submit","params":["w","j","00","65a0f1c2","0000ff01"]})",
     R"(StratumLine { id: Some(4), payload: StratumCommand(MiningSubmit(MiningSubmitLong("w", "j", "00", "65a0f1c2", "0000ff01"))), jsonrpc: None })",
     nullptr},
    // Ethereum-style pools.
    {"eth", R"({"id":null,"method":"set_extranonce","params":"ab"})",
     R"(StratumLine { id: None, payload: StratumCommand(SetExtranonce(SetExtranoncePlainEth("ab"))), jsonrpc: None })",
     R"({"id":null,"method":"mining.set_extranonce","params":"ab"})"},
    {"eth", R"({"id":null,"method":"mining.set_extranonce","params":["ab",4]})",
     R"(StratumLine { id: None, payload: StratumCommand(SetExtranonce(SetExtranoncePlain(("ab", 4)))), jsonrpc: None })",
     nullptr},
    {"eth", R"({"id":6,"result":[true,"accepted"]})",
     R"(StratumLine { id: Some(6), payload: StratumResult { result: Eth((true, "accepted")) }, jsonrpc: None })",
     nullptr},
    // Pearl.
    {"pearl",
     R"({"id":null,"method":"mining.notify","params":{"job_id":"p1","header":"00","target":"ff","height":5,"difficulty":16.0}})",
     R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyPearl(PearlNotifyParams { job_id: "p1", header: "00", target: "ff", height: Some(5), difficulty: Some(16.0) }))), jsonrpc: None })",
     nullptr},
    {"pearl",
     R"({"id":8,"method":"mining.submit","params":{"job_id":"p1","plain_proof":"proof","hs":1000.0,"lpm_shape":{"rows":256,"cols":256,"k":4096,"rank":256}}})",
     R"(StratumLine { id: Some(8), payload: StratumCommand(MiningSubmit(MiningSubmitPearl(PearlSubmitParams { job_id: "p1", plain_proof: "proof", hs: Some(1000.0), lpm_shape: Some(PearlSubmitShape { rows: 256, cols: 256, k: 4096, rank: 256 }) }))), jsonrpc: None })",
     nullptr},
    {"pearl",
     R"({"id":8,"method":"mining.submit","params":{"job_id":"p1","nonce":"00000000000000ff","hs":0.0,"pearl_protocol":"pearl.compact.v1","profile":"zero_signal_256x256_v1"}})",
     R"(StratumLine { id: Some(8), payload: StratumCommand(MiningSubmit(MiningSubmitPearlCompact(PearlCompactSubmitParams { job_id: "p1", nonce: "00000000000000ff", hs: Some(0.0), pearl_protocol: "pearl.compact.v1", profile: "zero_signal_256x256_v1" }))), jsonrpc: None })",
     nullptr},
    {"pearl", R"({"id":null,"method":"pearl.challenge","params":["00",20]})",
     R"(StratumLine { id: None, payload: StratumCommand(PearlChallenge(PearlChallengeParams { seed: "00", difficulty: 20 })), jsonrpc: None })",
     R"({"id":null,"method":"pearl.challenge","params":{"seed":"00","difficulty":20}})"},
    {"pearl", R"({"id":8,"result":{"accepted":true,"block_hash":"aa"}})",
     R"(StratumLine { id: Some(8), payload: StratumResult { result: ShareResult { accepted: true, block_hash: Some("aa") } }, jsonrpc: None })",
     nullptr},
    // Keep-alive and the dev-fee side.
    {"ping", R"({"id":11,"method":"mining.ping","jsonrpc":"2.0"})",
     R"(StratumLine { id: Some(11), payload: StratumCommand(MiningPing(None)), jsonrpc: Some("2.0") })",
     R"({"id":11,"method":"mining.ping","params":null,"jsonrpc":"2.0"})"},
    {"pong", R"({"id":12,"method":"mining.pong","params":null,"jsonrpc":"2.0"})",
     R"(StratumLine { id: Some(12), payload: StratumCommand(MiningPong(None)), jsonrpc: Some("2.0") })",
     nullptr},
    {"devfee",
     R"({"id":20,"method":"mining.attest","params":["00112233445566778899aabbccddeeff","drovik","1.0.91"],"jsonrpc":"2.0"})",
     R"(StratumLine { id: Some(20), payload: StratumCommand(Attest(("00112233445566778899aabbccddeeff", "drovik", "1.0.91"))), jsonrpc: Some("2.0") })",
     nullptr},
    {"devfee",
     R"({"id":20,"result":{"pool":"veska","host":"h","issued_at":1,"client_nonce":"00","session_id":"s","sig":"ab"},"jsonrpc":"2.0"})",
     R"(StratumLine { id: Some(20), payload: StratumResult { result: VeskaAttestation(VeskaAttestation { pool: "veska", host: "h", issued_at: 1, client_nonce: "00", session_id: "s", sig: "ab" }) }, jsonrpc: Some("2.0") })",
     nullptr},
    {"devfee", R"({"id":21,"method":"mining.suggest_difficulty","params":[2]})",
     R"(StratumLine { id: Some(21), payload: StratumCommand(MiningSuggestDifficulty((2.0,))), jsonrpc: None })",
     R"({"id":21,"method":"mining.suggest_difficulty","params":[2.0]})"},
};

INSTANTIATE_TEST_SUITE_P(Dialects, StratumDialectLines, ::testing::ValuesIn(kDialectCases));

// The envelope read on its own (no codec rules in front).
TEST(StratumLineRead, Classification) {
  struct Case {
    const char* text;
    const char* debug_or_error;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":null,"method":"mining.notify","params":["j1",[1,2,3,4],5]})",
       R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyShort(("j1", [1, 2, 3, 4], 5)))), jsonrpc: None })",
       true},
      {R"({"id":4294967295,"result":true})",
       "StratumLine { id: Some(4294967295), payload: StratumResult { result: Plain(Some(true)) }, "
       "jsonrpc: None }",
       true},
      {R"({"id":4294967296,"result":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16", false},
      {R"({"id":-1,"result":true})", "invalid value: integer `-1`, expected u32 at line 1 column 8",
       false},
      {R"({"id":7.0,"result":true})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 9", false},
      {R"({"id":"7","result":true})",
       R"(invalid type: string "7", expected u32 at line 1 column 9)", false},
      {R"({"id":7,"result":true,"error":null})",
       "StratumLine { id: Some(7), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }",
       true},
      {R"({"id":7,"error":[21,"x",null]})",
       R"(StratumLine { id: Some(7), payload: StratumError { error: StratumError(JobNotFound, "x", Some(Null)) }, jsonrpc: None })",
       true},
      {R"({"id":7,"result":true,"error":"x"})",
       R"(StratumLine { id: Some(7), payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: None })",
       true},
      {R"({"id":1,"method":"mining.set_difficulty","params":[2],"result":true})",
       "StratumLine { id: Some(1), payload: StratumCommand(MiningSetDifficulty((2.0,))), jsonrpc: "
       "None }",
       true},
      {R"({"params":[0.5],"method":"mining.set_difficulty"})",
       "StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((0.5,))), jsonrpc: "
       "None }",
       true},
      {R"({"method":"mining.Notify","params":[]})",
       "data did not match any variant of untagged enum StratumLinePayload at line 1 column 38",
       false},
      {R"({"method":"mining.notify ","params":[]})",
       "data did not match any variant of untagged enum StratumLinePayload at line 1 column 39",
       false},
      {R"({})",
       "data did not match any variant of untagged enum StratumLinePayload at line 1 column 2",
       false},
      {R"({"id":3})",
       "data did not match any variant of untagged enum StratumLinePayload at line 1 column 8",
       false},
      {R"({"method":"mining.set_difficulty","params":[1],"method":"mining.ping","result":true})",
       "StratumLine { id: None, payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }",
       true},
      {R"({"id":1,"jsonrpc":"2.0","result":true,"extra":5})",
       R"(StratumLine { id: Some(1), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: Some("2.0") })",
       true},
      {R"({"id":1,"jsonrpc":2,"result":true})",
       "invalid type: integer `2`, expected a string at line 1 column 19", false},
      {R"({"id":1,"id":2,"result":true})", "duplicate field `id` at line 1 column 12", false},
      {R"({"id":1,"result":true,"result":false})",
       "data did not match any variant of untagged enum StratumLinePayload at line 1 column 37",
       false},
      {R"({"id":1,"result":true} x)",
       R"(syntax error while parsing value - invalid literal; last read: '"result":true} x'; expected end of input at line 1 column 24)",
       false},
      {"  {\"id\":1,\"result\":true}  \r\n",
       "StratumLine { id: Some(1), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }",
       true},
      {"42", "invalid type: integer `42`, expected struct StratumLine at line 1 column 2", false},
      {"[1,2]", "invalid type: sequence, expected struct StratumLine at line 1 column 5", false},
      {R"({"id":1,"method":"mining.ping"})",
       "StratumLine { id: Some(1), payload: StratumCommand(MiningPing(None)), jsonrpc: None }",
       true},
      {R"({"id":1,"method":"mining.ping","params":null})",
       "StratumLine { id: Some(1), payload: StratumCommand(MiningPing(None)), jsonrpc: None }",
       true},
  };
  for (const auto& c : cases) {
    auto line = read_stratum_line(c.text);
    if (c.ok) {
      ASSERT_TRUE(line) << c.text << ": " << line.error().message;
      EXPECT_EQ(debug_text(*line), c.debug_or_error) << c.text;
    } else {
      ASSERT_FALSE(line) << c.text << " -> " << debug_text(*line);
      EXPECT_EQ(line.error().message, c.debug_or_error) << c.text;
    }
  }
}

TEST(StratumLineRead, CommandMemberRules) {
  struct Case {
    const char* text;
    const char* command_error;
  };
  // The command's own failure texts: hidden behind the payload's text in a
  // line, so they are checked on the command reader.
  const Case cases[] = {
      {R"({"params":[]})", "missing field `method`"},
      {R"({"method":"mining.notify"})", "missing field `params`"},
      {R"({"method":"mining.ping","method":"mining.ping"})", "duplicate field `method`"},
      {R"({"params":null,"params":null,"method":"mining.ping"})", "duplicate field `params`"},
      {R"({"method":"mining.ping","params":null,"params":null})", "duplicate field `params`"},
      {R"({"method":"Mining.ping"})",
       "unknown variant `Mining.ping`, expected one of `mining.set_extranonce`, `set_extranonce`, "
       "`mining.set_difficulty`, `mining.suggest_difficulty`, `mining.notify`, `mining.subscribe`, "
       "`mining.attest`, `mining.authorize`, `mining.submit`, `mining.ping`, `mining.pong`, "
       "`pearl.challenge`"},
      {R"({"method":"mining.submit","params":[1]})",
       "data did not match any variant of untagged enum MiningSubmit"},
  };
  for (const auto& c : cases) {
    auto node = parse_json(c.text);
    ASSERT_TRUE(node);
    std::vector<const JsonNode*> members;
    for (const auto& m : node->children) members.push_back(&m);
    auto command = read_stratum_command(members);
    ASSERT_FALSE(command) << c.text;
    EXPECT_EQ(command.error().message, c.command_error);
  }
}

TEST(StratumLineWrite, EnvelopeMembers) {
  StratumLine pong{12, StratumCommand{MiningPong{}}, std::string("2.0")};
  EXPECT_EQ(to_json(pong).dump(),
            R"({"id":12,"method":"mining.pong","params":null,"jsonrpc":"2.0"})");
  StratumLine no_id{std::nullopt, ResultPayload{PlainResult{true}}, std::nullopt};
  EXPECT_EQ(to_json(no_id).dump(), R"({"id":null,"result":true})");
}

// `count` items made by `item(i)`, joined by commas.
std::string joined(int count, const std::function<std::string(int)>& item) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + item(i);
  return out;
}

// A pool's line with lists of any length, or strings whose escapes grow them
// six times: each debug text of it (the line, its payload, the command,
// result or error) stops at the bound with "…", whoever logs it.
TEST(StratumDebugText, PoolDataIsCutAtTheBound) {
  const std::string long_text(200, 'x');
  std::string controls;
  for (int i = 0; i < 500; ++i) controls += R"(\u0001)";
  struct Case {
    const char* name;
    std::string line;
    std::string start;  // how the line's debug text begins
  };
  const Case cases[] = {
      {"authorize with 4,000 values",
       R"({"id":3,"method":"mining.authorize","params":[)" +
           joined(4000, [](int i) { return fmt::format(R"("v{}")", i); }) + "]}",
       R"(StratumLine { id: Some(3), payload: StratumCommand(Authorize(Positional(["v0", <hidden>)"},
      {"subscribe answer with no id and 1,300 pairs",
       R"({"id":null,"result":[[)" +
           joined(1300, [&](int) { return fmt::format(R"(["{0}","{0}"])", long_text); }) +
           R"(],"ab",4],"error":null})",
       R"(StratumLine { id: None, payload: StratumResult { result: Subscribe(([("xxx)"},
      {"error with long data",
       R"({"id":5,"result":null,"error":{"code":20,"message":"m","data":[)" +
           joined(3000, [](int i) { return std::to_string(i); }) + "]}}",
       R"(StratumLine { id: Some(5), payload: StratumError { error: StratumError(Unknown, "m", Some(Array [Number(0), )"},
      {"generic notify",
       R"({"id":null,"method":"mining.notify","params":[)" +
           joined(1000, [&](int) { return "\"" + long_text + "\""; }) + "]}",
       R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String("xxx)"},
      {"subscribe with many algorithms",
       R"({"id":1,"method":"mining.subscribe","params":["a",[)" +
           joined(2000, [](int) { return R"("xel/v3")"; }) + "]]}",
       R"(StratumLine { id: Some(1), payload: StratumCommand(Subscribe(MiningSubscribeXelis(("a", ["xel/v3", )"},
      {"simple notify of control characters",
       R"({"id":null,"method":"mining.notify","params":[")" + controls + R"(",")" + controls +
           R"("]})",
       R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifySimple(("\u{1}\u{1})"},
  };
  const auto bounded = [](const std::string& text) {
    return text.size() <= kDebugTextBytes + 3 && text.ends_with("\xE2\x80\xA6");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_stratum_line(c.line);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const std::string text = debug_text(*parsed);
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    EXPECT_TRUE(bounded(text)) << text.size();
    EXPECT_TRUE(bounded(debug_text(parsed->payload)));
    std::string part;
    if (const auto* command = parsed->command()) part = debug_text(*command);
    if (const auto* result = parsed->result()) part = debug_text(*result);
    if (const auto* error = parsed->error()) part = debug_text(*error);
    EXPECT_TRUE(bounded(part)) << part.size();
  }
  // A short one is whole.
  auto short_line = read_stratum_line(R"({"id":null,"result":[[["a","1"]],"ab",4],"error":null})");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(
      R"(StratumLine { id: None, payload: StratumResult { result: Subscribe(([("a", "1")], "ab", 4)) }, jsonrpc: None })",
      debug_text(*short_line));
}

}  // namespace
}  // namespace drovik::stratum
