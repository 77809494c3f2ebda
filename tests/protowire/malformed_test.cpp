// Refused bodies: each fault's description and the path of (type, field)
// pairs that leads to it, as the whole status text shows them.
#include <gtest/gtest.h>

#include "protowire/vecnod.h"
#include "support.h"

namespace drovik::protowire::test {
namespace {

struct Malformed {
  const char* label;
  std::string body;  // hex of a VecnodMessage body
  std::string text;  // after "failed to decode Protobuf message: "
};

const Malformed kMalformed[] = {
    {"key cut short", "FF", "invalid varint"},
    {"tenth varint byte above 1", "80 80 80 80 80 80 80 80 80 02", "invalid varint"},
    {"value cut short inside a payload", "82 01 02 08 80",
     "PingMessage.nonce: VecnodMessage.payload: invalid varint"},
    {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
    {"wire type 6", "0E", "invalid wire type value: 6"},
    {"wire type 7 inside a payload", "82 01 01 0F",
     "VecnodMessage.payload: invalid wire type value: 7"},
    {"field number 0", "02 00", "invalid tag value: 0"},
    {"field number 0 inside a payload", "82 01 01 00",
     "VecnodMessage.payload: invalid tag value: 0"},
    {"payload record of wire type 0", "B8 42 00",
     "VecnodMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
    {"index of an outpoint deep in a template", "F2 3E 0A 1A 08 12 06 12 04 0A 02 12 00",
     "RpcOutpoint.index: RpcTransactionInput.previous_outpoint: RpcTransaction.inputs: "
     "RpcBlock.transactions: "
     "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: invalid wire type: "
     "LengthDelimited (expected "
     "Varint)"},
    {"double as a varint", "92 40 06 1A 04 1A 02 58 01",
     "RpcBlockVerboseData.difficulty: RpcBlock.verbose_data: GetBlockResponseMessage.block: "
     "VecnodMessage.payload: "
     "invalid wire type: Varint (expected SixtyFourBit)"},
    {"payload length past the end", "BA 42 05 00", "VecnodMessage.payload: buffer underflow"},
    {"double cut short", "92 40 08 1A 06 1A 04 59 00 00 00",
     "RpcBlockVerboseData.difficulty: RpcBlock.verbose_data: GetBlockResponseMessage.block: "
     "VecnodMessage.payload: "
     "buffer underflow"},
    {"string length past the end", "C2 42 03 0A 05 61",
     "GetInfoResponseMessage.p2p_id: VecnodMessage.payload: "
     "buffer underflow"},
    {"unknown 32-bit field cut short", "25 01 02", "buffer underflow"},
    {"record runs past its message", "82 01 01 08 05",
     "VecnodMessage.payload: delimited length exceeded"},
    {"nested record runs past its message", "8A 3F 05 1A 01 0A 02 08 01",
     "BlockAddedNotificationMessage.block: VecnodMessage.payload: delimited length exceeded"},
    {"end group alone", "24", "unexpected end group tag"},
    {"end group of another field", "23 2C", "unexpected end group tag"},
    {"end group alone inside a field-less payload", "9A 01 01 0C",
     "VecnodMessage.payload: unexpected end group tag"},
    {"group never ended", "23 08 01", "invalid varint"},
    {"string not UTF-8", "C2 42 03 0A 01 FF",
     "GetInfoResponseMessage.p2p_id: VecnodMessage.payload: invalid string value: data is not "
     "UTF-8 encoded"},
    {"surrogate in a string", "B2 01 05 0A 03 ED A0 80",
     "RejectMessage.reason: VecnodMessage.payload: invalid string value: data is not UTF-8 "
     "encoded"},
    {"overlong form in a string", "B2 01 04 0A 02 C0 80",
     "RejectMessage.reason: VecnodMessage.payload: invalid string value: data is not UTF-8 "
     "encoded"},
    {"user agent not UTF-8", "A2 01 03 32 01 80",
     "VersionMessage.user_agent: VecnodMessage.payload: invalid string value: data is not UTF-8 "
     "encoded"},
    {"parent hash bytes cut short inside a P2P block", "12 08 0A 06 62 04 0A 02 0A 05",
     "Hash.bytes: BlockLevelParents.parent_hashes: BlockHeader.parents: BlockMessage.header: "
     "VecnodMessage.payload: "
     "buffer underflow"},
    {"ghostdag data of a DAA window block", "A2 02 06 1A 04 12 02 08 80",
     "GhostdagData.blue_score: DaaBlock.ghostdag_data: BlockWithTrustedDataMessage.daa_window: "
     "VecnodMessage.payload: invalid varint"},
    {"a failing second variant fails the body", "C2 42 02 10 05 E2 3E 01 0A",
     "SubmitBlockResponseMessage.reject_reason: VecnodMessage.payload: invalid wire type: "
     "LengthDelimited (expected "
     "Varint)"},
};

TEST(Malformed, EachFaultIsNamedWithItsPath) {
  for (const Malformed& row : kMalformed) {
    SCOPED_TRACE(row.label);
    const DecodedMessage decoded = decode_vecnod_message(hex_bytes(row.body));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(kGrpcInternal, decoded.status.code);
    EXPECT_EQ("failed to decode Protobuf message: " + row.text, decoded.status.message);
  }
}

TEST(Malformed, TheErrorValueListsPairsInnermostFirst) {
  const auto fault = validate_message(*::protowire::VecnodMessage::descriptor(),
                                      hex_bytes("F2 3E 0A 1A 08 12 06 12 04 0A 02 12 00"));
  ASSERT_TRUE(fault);
  const std::vector<std::pair<std::string, std::string>> path = {
      {"RpcOutpoint", "index"},
      {"RpcTransactionInput", "previous_outpoint"},
      {"RpcTransaction", "inputs"},
      {"RpcBlock", "transactions"},
      {"GetBlockTemplateResponseMessage", "block"},
      {"VecnodMessage", "payload"}};
  EXPECT_EQ(path, fault->context);
  EXPECT_EQ("invalid wire type: LengthDelimited (expected Varint)", fault->description);
}

// `depth` unknown groups of field `number`, each inside the previous one.
std::string nested_groups(int depth, int number) {
  const char start = static_cast<char>(number * 8 + 3);
  const char end = static_cast<char>(number * 8 + 4);
  return std::string(static_cast<std::size_t>(depth), start) +
         std::string(static_cast<std::size_t>(depth), end);
}

std::string payload(const std::string& key, const std::string& inner) {
  std::string body = key;
  std::size_t n = inner.size();
  do {
    body += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  } while (n != 0);
  return body + inner;
}

// A template response whose block's header holds `inner` after its version.
std::string template_header(const std::string& inner) {
  return payload("\xF2\x3E", payload("\x1A", payload("\x0A", "\x08\x01" + inner)));
}

TEST(Malformed, UnknownGroupsNestAsDeepAsTheBudgetAllows) {
  const struct {
    const char* label;
    std::string within_budget;
    std::string one_more;
    const char* text;
  } rows[] = {
      {"top level", nested_groups(100, 4), nested_groups(101, 4),
       "failed to decode Protobuf message: recursion limit reached"},
      {"inside a payload", payload("\x82\x01", nested_groups(99, 2)),
       payload("\x82\x01", nested_groups(100, 2)),
       "failed to decode Protobuf message: VecnodMessage.payload: recursion limit reached"},
      {"inside a field-less payload", payload("\x9A\x01", nested_groups(99, 2)),
       payload("\x9A\x01", nested_groups(100, 2)),
       "failed to decode Protobuf message: VecnodMessage.payload: recursion limit reached"},
      {"inside a block header", template_header(nested_groups(97, 2)),
       template_header(nested_groups(98, 2)),
       "failed to decode Protobuf message: RpcBlock.header: GetBlockTemplateResponseMessage.block: "
       "VecnodMessage.payload: recursion limit reached"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const DecodedMessage ok = decode_vecnod_message(as_bytes(row.within_budget));
    EXPECT_TRUE(ok.ok()) << ok.status.message;
    const DecodedMessage refused = decode_vecnod_message(as_bytes(row.one_more));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(row.text, refused.status.message);
  }
}

}  // namespace
}  // namespace drovik::protowire::test
