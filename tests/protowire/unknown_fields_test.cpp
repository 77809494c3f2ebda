// Fields a newer node adds inside a block survive the trip back to the node;
// everywhere else undeclared fields are dropped.
#include <gtest/gtest.h>

#include "protowire/debug_text.h"
#include "protowire/vecnod.h"
#include "support.h"

namespace drovik::protowire::test {
namespace {

std::string body_hex(const ::protowire::VecnodMessage& m) {
  std::string body;
  encode_vecnod_message(m, body);
  return hex_of(body);
}

// Header: version 1, unknown field 2 (varint 7) and field 11 (text "z").
// Transaction: unknown field 7 (text "a"), one input holding unknown field 9
// (varint 3) and an unknown group 15 inside its outpoint.
constexpr const char* kTemplate =
    "F2 3E 1F 10 01 1A 1B"
    " 0A 07 08 01 10 07 5A 01 7A"
    " 12 10 12 0B 0A 07 0A 01 61 7B 08 01 7C 48 03 3A 01 61";

TEST(UnknownFields, KeptBelowABlockAndSentBack) {
  const DecodedMessage got = decode_vecnod_message(hex_bytes(kTemplate));
  ASSERT_TRUE(got.ok()) << got.status.message;
  const ::protowire::RpcBlock& block = got.message->get_block_template_response().block();
  EXPECT_EQ(1u, block.header().version());
  EXPECT_EQ("a", block.transactions(0).inputs(0).previous_outpoint().transaction_id());

  ::protowire::VecnodMessage submit;
  *submit.mutable_submit_block_request()->mutable_block() = block;
  submit.mutable_submit_block_request()->mutable_block()->mutable_header()->set_nonce(5);
  // Known fields in number order, then the kept unknown ones as received.
  EXPECT_EQ(
      "DA 3E 1F 12 1D"
      " 0A 09 08 01 40 05 10 07 5A 01 7A"
      " 12 10 12 0B 0A 07 0A 01 61 7B 08 01 7C 48 03 3A 01 61",
      body_hex(submit));

  // Read again, the same records are there; the debug text shows none of them.
  std::string body;
  encode_vecnod_message(submit, body);
  const DecodedMessage again = decode_vecnod_message(as_bytes(body));
  ASSERT_TRUE(again.ok()) << again.status.message;
  EXPECT_EQ(body_hex(submit), body_hex(*again.message));
  EXPECT_EQ(
      "SubmitBlockRequest(SubmitBlockRequestMessage { block: Some(RpcBlock { header: "
      "Some(RpcBlockHeader { "
      "version: 1, parents: [], hash_merkle_root: \"\", accepted_id_merkle_root: \"\", "
      "utxo_commitment: \"\", "
      "timestamp: 0, bits: 0, nonce: 5, daa_score: 0, blue_work: \"\", pruning_point: \"\", "
      "blue_score: 0 }), "
      "transactions: [RpcTransaction { version: 0, inputs: [RpcTransactionInput { "
      "previous_outpoint: "
      "Some(RpcOutpoint { transaction_id: \"a\", index: 0 }), signature_script: \"\", sequence: 0, "
      "sig_op_count: 0, "
      "verbose_data: None }], outputs: [], lock_time: 0, subnetwork_id: \"\", gas: 0, payload: "
      "\"\", verbose_data: "
      "None, mass: 0 }], verbose_data: None }), allow_non_daa_blocks: false, pow_hash: \"\" })",
      format_debug_payload(*again.message));
}

TEST(UnknownFields, DroppedOutsideABlock) {
  const struct {
    const char* label;
    const char* body;
    const char* rewritten;
  } rows[] = {
      {"info response", "C2 42 04 10 05 20 09", "C2 42 02 10 05"},
      {"envelope", "C2 42 02 10 05 22 01 61", "C2 42 02 10 05"},
      {"field-less payload", "BA 42 04 08 01 10 02", "BA 42 00"},
      {"error record", "E2 3E 05 C2 3E 02 10 01", "E2 3E 03 C2 3E 00"},
      {"P2P header", "12 06 0A 04 08 01 10 07", "12 04 0A 02 08 01"},
      {"block template response, outside its block", "F2 3E 06 1A 00 20 01 28 02",
       "F2 3E 02 1A 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const DecodedMessage got = decode_vecnod_message(hex_bytes(row.body));
    ASSERT_TRUE(got.ok()) << got.status.message;
    EXPECT_EQ(row.rewritten, body_hex(*got.message));
  }
}

}  // namespace
}  // namespace drovik::protowire::test
