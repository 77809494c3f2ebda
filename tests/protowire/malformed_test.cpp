// Refused bodies: each fault's description and the path of (type, field)
// pairs that leads to it, as the whole status text shows them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protowire/vecnod.h"
#include "support.h"
#include "support/wire_records.h"

namespace drovik::protowire::test {
namespace {

using drovik::testing::delimited;
using drovik::testing::repeated;

// Feeds the VecnodMessage decoder bodies it must refuse and checks the exact status text, so both
// the wording of a fault and the order of its path are pinned. Faults that do not depend on size
// sit in a table of hex bodies. The nesting and element budgets use bodies built by helpers, each
// tried at its limit, where decoding must succeed, and one past it, where it must fail. One test
// goes below the status and reads the fault value that validate_message returns.
struct Malformed {
  const char* label;
  std::string body;  // hex of a VecnodMessage body
  std::string text;  // after "failed to decode Protobuf message: "
};

// Records that run too far get one of two texts. In 82 01 01 08 05 the payload is one byte long,
// so the value 05 lies outside it but still in the body: delimited length exceeded. In BA 42 05 00
// the body has one byte left where five are announced: buffer underflow. A varint that runs out of
// body is an invalid varint instead, which is also what a group without an end reports. A wrong
// wire type is found before a length is read, as the lone 0A that ends the last row shows.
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
    // This check is fatal: if a bad body is accepted, the test stops here and the rows after it
    // are not tried.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(kGrpcInternal, decoded.status.code);
    // The prefix comes once, ahead of the innermost pair. A fault in the envelope's own keys has
    // no pair, so its description follows the prefix directly.
    EXPECT_EQ("failed to decode Protobuf message: " + row.text, decoded.status.message);
  }
}

TEST(Malformed, TheErrorValueListsPairsInnermostFirst) {
  // Read from the outside, F2 3E opens a payload of 10 bytes, 1A 08 its block, 12 06 a
  // transaction, 12 04 an input and 0A 02 the outpoint. The last record, 12 00, is field 2, the
  // index, sent with wire type 2 where a varint belongs.
  const auto fault = validate_message(*::protowire::VecnodMessage::descriptor(),
                                      hex_bytes("F2 3E 0A 1A 08 12 06 12 04 0A 02 12 00"));
  ASSERT_TRUE(fault);
  // The first pair is the field at fault and the last is the envelope's, the same order in which
  // the status text prints them.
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
  // A group's key is the field number times 8, plus 3 to start and 4 to end, so field 4 gives 23
  // and 24 in hex. One char holds the whole key only up to field 15 (7B and 7C); field 16 would
  // give 131, whose high bit says that more varint bytes follow.
  const char start = static_cast<char>(number * 8 + 3);
  const char end = static_cast<char>(number * 8 + 4);
  // All starts come before all ends, so depth 2 with field 4 gives 23 23 24 24. Pairing each start
  // with its own end would make siblings only one level deep.
  return std::string(static_cast<std::size_t>(depth), start) +
         std::string(static_cast<std::size_t>(depth), end);
}

// A template response whose block's header holds `inner` after its version.
std::string template_header(const std::string& inner) {
  // The keys are those of the payload, the block and the header, so `inner` sits three messages
  // below the envelope.
  return delimited("\xF2\x3E", delimited("\x1A", delimited("\x0A", "\x08\x01" + inner)));
}

TEST(Malformed, UnknownGroupsNestAsDeepAsTheBudgetAllows) {
  // Messages and unknown groups draw on one budget of 100 levels below the envelope. A payload
  // uses one level, which leaves 99 groups, even when its type has no fields; payload, block and
  // header use three, which leaves 97.
  const struct {
    const char* label;
    std::string within_budget;
    std::string one_more;
    const char* text;
  } rows[] = {
      {"top level", nested_groups(100, 4), nested_groups(101, 4),
       "failed to decode Protobuf message: recursion limit reached"},
      {"inside a payload", delimited("\x82\x01", nested_groups(99, 2)),
       delimited("\x82\x01", nested_groups(100, 2)),
       "failed to decode Protobuf message: VecnodMessage.payload: recursion limit reached"},
      {"inside a field-less payload", delimited("\x9A\x01", nested_groups(99, 2)),
       delimited("\x9A\x01", nested_groups(100, 2)),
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
    // The path names the messages that were entered but none of the groups, since an unknown group
    // has no field name to give.
    EXPECT_EQ(row.text, refused.status.message);
  }
}

// A template response whose block holds `inner`.
std::string template_block(const std::string& inner) {
  // `inner` is made of the block's own records: key 0A for its header, 12 for a transaction, 1A
  // for its verbose data.
  return delimited("\xF2\x3E", delimited("\x1A", inner));
}

// Each empty element becomes an object of a hundred bytes or more: a body
// holds no more of them than a real chain's block would.
TEST(Malformed, ElementsAreCountedAgainstTheirBudgets) {
  using namespace std::string_literals;
  const std::string tx_path = "RpcBlock.transactions: GetBlockTemplateResponseMessage.block: ";
  const struct {
    const char* label;
    // A builder is kept instead of a finished body because each row needs two sizes, the limit and
    // one more. Its n must count all elements charged to the row's budget, however they are
    // spread.
    std::function<std::string(std::size_t)> body;  // with n elements
    std::size_t limit;
    // The numbers in these texts are written out, not formed from the constants, so changing a
    // limit means changing its text as well.
    std::string text;
  } rows[] = {
      {"transactions", [](std::size_t n) { return template_block(repeated("\x12\x00"s, n)); },
       kMaxTransactions,
       "RpcBlock.transactions: GetBlockTemplateResponseMessage.block: VecnodMessage.payload: "
       "more than 10000 elements"},
      {"inputs over all transactions",
       [](std::size_t n) {
         // The inputs are split to show that the budget runs on across transactions: 25001 become
         // 12500 and 12501, each well below the limit alone. The s suffix keeps the zero length
         // byte, which a plain literal would lose when converted to std::string.
         const std::string half = delimited("\x12", repeated("\x12\x00"s, n / 2));
         return template_block(half + delimited("\x12", repeated("\x12\x00"s, n - n / 2)));
       },
       kMaxTransactionInputs,
       "RpcTransaction.inputs: " + tx_path + "VecnodMessage.payload: more than 25000 elements"},
      {"outputs",
       [](std::size_t n) { return template_block(delimited("\x12", repeated("\x1A\x00"s, n))); },
       kMaxTransactionOutputs,
       "RpcTransaction.outputs: " + tx_path + "VecnodMessage.payload: more than 25000 elements"},
      {"parent levels",
       [](std::size_t n) { return template_block(delimited("\x0A", repeated("\x62\x00"s, n))); },
       kMaxParentLevels,
       "RpcBlockHeader.parents: RpcBlock.header: GetBlockTemplateResponseMessage.block: "
       "VecnodMessage.payload: more than 256 elements"},
      {"parent hashes over all levels",
       [](std::size_t n) {
         // 4097 hashes become levels of 2048 and 2049, so only a count carried from one level to
         // the next can pass the limit.
         const std::string level = delimited("\x62", repeated("\x0A\x00"s, n / 2));
         return template_block(
             delimited("\x0A", level + delimited("\x62", repeated("\x0A\x00"s, n - n / 2))));
       },
       kMaxParentHashes,
       "RpcBlockLevelParents.parent_hashes: RpcBlockHeader.parents: RpcBlock.header: "
       "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: more than 4096 elements"},
      {"transactions of a block notification",
       [](std::size_t n) {
         // The block hangs under another payload here, which shows that its limit is not tied to
         // template responses; only the path differs.
         return delimited("\x8A\x3F", delimited("\x1A", repeated("\x12\x00"s, n)));
       },
       kMaxTransactions,
       "RpcBlock.transactions: BlockAddedNotificationMessage.block: VecnodMessage.payload: more "
       "than 10000 elements"},
      {"unknown fields under the block",
       [](std::size_t n) { return template_block(repeated("\x78\x00"s, n)); }, kMaxUnknownFields,
       "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: more than 4096 unknown "
       "fields"},
      {"unknown fields inside a group",
       [](std::size_t n) { return template_block("\x7B" + repeated("\x78\x00"s, n - 1) + "\x7C"); },
       kMaxUnknownFields,
       "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: more than 4096 unknown "
       "fields"},
      {"elements of every kind together",
       [](std::size_t n) { return template_block(delimited("\x1A", repeated("\x72\x00"s, n))); },
       kMaxElements,
       "RpcBlockVerboseData.transaction_ids: RpcBlock.verbose_data: "
       "GetBlockTemplateResponseMessage.block: VecnodMessage.payload: more than 65536 elements in "
       "one message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // In the group row the group is itself one unknown field, so it wraps n - 1 others: 4095
    // inside plus the group make the 4096 allowed.
    const std::string at_limit = row.body(row.limit);
    const DecodedMessage ok = decode_vecnod_message(as_bytes(at_limit));
    EXPECT_TRUE(ok.ok()) << ok.status.message;
    // Since the same builder has just passed at the limit, a refusal here comes from the extra
    // element and not from a badly formed record.
    const std::string one_more = row.body(row.limit + 1);
    const DecodedMessage refused = decode_vecnod_message(as_bytes(one_more));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ("failed to decode Protobuf message: " + row.text, refused.status.message);
  }
}

}  // namespace
}  // namespace drovik::protowire::test
