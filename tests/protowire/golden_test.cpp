// Known encodings and debug texts: each value is written to the expected
// bytes, those bytes read back to an equal value, and the debug text is exact.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wrestrict in std::string assignments inlined here.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cmath>
#include <functional>
#include <limits>

#include "protowire/debug_text.h"
#include "protowire/vecnod.h"
#include "support.h"

namespace drovik::protowire::test {
namespace {

using namespace ::protowire;

struct Golden {
  const char* label;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string wire;              // hex
  std::string debug;             // empty: not checked; for VecnodMessage the payload's text
  bool reads_back_equal = true;  // false where the written form drops a -0.0
};

template <typename M>
std::function<std::unique_ptr<pb::Message>()> value(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

const std::string kEmptyBlock = "RpcBlock { header: None, transactions: [], verbose_data: None }";

std::vector<Golden> golden_rows() {
  return {
      {"empty envelope", value<VecnodMessage>([](auto&) {}), "", "None"},
      {"GetInfoRequest", value<VecnodMessage>([](auto& m) { m.mutable_get_info_request(); }),
       "BA 42 00", "GetInfoRequest(GetInfoRequestMessage)"},
      {"NotifyNewBlockTemplateRequest",
       value<VecnodMessage>([](auto& m) { m.mutable_notify_new_block_template_request(); }),
       "CA 43 00", ""},
      {"template response with a default block", value<VecnodMessage>([](auto& m) {
         m.mutable_get_block_template_response()->set_is_synced(true);
         m.mutable_get_block_template_response()->mutable_block();
       }),
       "F2 3E 04 10 01 1A 00",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(" + kEmptyBlock +
           "), is_synced: true, error: None })"},
      {"template response, all default",
       value<VecnodMessage>([](auto& m) { m.mutable_get_block_template_response(); }), "F2 3E 00",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: None, is_synced: false, "
       "error: None })"},
      {"template request", value<VecnodMessage>([](auto& m) {
         m.mutable_get_block_template_request()->set_pay_address("a");
         m.mutable_get_block_template_request()->set_extra_data("1.0.91");
       }),
       "EA 3E 0B 0A 01 61 12 06 31 2E 30 2E 39 31",
       R"(GetBlockTemplateRequest(GetBlockTemplateRequestMessage { pay_address: "a", extra_data: "1.0.91" }))"},
      {"submit request",
       value<VecnodMessage>([](auto& m) { m.mutable_submit_block_request()->mutable_block(); }),
       "DA 3E 02 12 00",
       "SubmitBlockRequest(SubmitBlockRequestMessage { block: Some(" + kEmptyBlock +
           "), allow_non_daa_blocks: false, pow_hash: \"\" })"},
      {"submit request, non-DAA allowed", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_request()->mutable_block();
         m.mutable_submit_block_request()->set_allow_non_daa_blocks(true);
       }),
       "DA 3E 04 12 00 18 01", ""},
      {"reject reason BlockInvalid", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_response()->set_reject_reason(BlockInvalid);
       }),
       "E2 3E 02 08 01",
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: BlockInvalid, error: None "
       "})"},
      {"reject reason IsInIbd", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_response()->set_reject_reason(IsInIbd);
       }),
       "E2 3E 02 08 02",
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: IsInIbd, error: None })"},
      {"reject reason 7", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_response()->set_reject_reason(static_cast<RejectReason>(7));
       }),
       "E2 3E 02 08 07",
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: 7, error: None })"},
      {"reject reason -1", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_response()->set_reject_reason(static_cast<RejectReason>(-1));
       }),
       "E2 3E 0B 08 FF FF FF FF FF FF FF FF FF 01",
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: -1, error: None })"},
      {"submit response with an error", value<VecnodMessage>([](auto& m) {
         m.mutable_submit_block_response()->mutable_error()->set_message("x");
       }),
       "E2 3E 06 C2 3E 03 0A 01 78",
       R"(SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: None, error: Some(RpcError { message: "x" }) }))"},
      {"get block request", value<VecnodMessage>([](auto& m) {
         m.mutable_get_block_request()->set_hash("a");
         m.mutable_get_block_request()->set_include_transactions(true);
       }),
       "8A 40 05 0A 01 61 18 01", ""},
      {"info response",
       value<VecnodMessage>([](auto& m) { m.mutable_get_info_response()->set_mempool_size(5); }),
       "C2 42 02 10 05",
       R"(GetInfoResponse(GetInfoResponseMessage { p2p_id: "", mempool_size: 5, server_version: "", error: None }))"},
      {"block added without block",
       value<VecnodMessage>([](auto& m) { m.mutable_block_added_notification(); }), "8A 3F 00",
       "BlockAddedNotification(BlockAddedNotificationMessage { block: None })"},
      {"ping 0", value<VecnodMessage>([](auto& m) { m.mutable_ping(); }), "82 01 00",
       "Ping(PingMessage { nonce: 0 })"},
      {"ping 1", value<VecnodMessage>([](auto& m) { m.mutable_ping()->set_nonce(1); }),
       "82 01 02 08 01", "Ping(PingMessage { nonce: 1 })"},
      {"block",
       value<VecnodMessage>([](auto& m) { m.mutable_block()->mutable_header()->set_version(1); }),
       "12 04 0A 02 08 01", ""},
      {"ibd block", value<VecnodMessage>([](auto& m) {
         m.mutable_ibd_block()->mutable_header()->set_version(1);
       }),
       "6A 04 0A 02 08 01", ""},
      {"inv relay block, empty hash",
       value<VecnodMessage>([](auto& m) { m.mutable_inv_relay_block()->mutable_hash(); }),
       "72 02 0A 00", "InvRelayBlock(InvRelayBlockMessage { hash: Some(Hash { bytes: [] }) })"},
      {"inv relay block, no hash",
       value<VecnodMessage>([](auto& m) { m.mutable_inv_relay_block(); }), "72 00", ""},
      {"verack", value<VecnodMessage>([](auto& m) { m.mutable_verack(); }), "9A 01 00",
       "Verack(VerackMessage)"},
      {"bytes print as decimals", value<VecnodMessage>([](auto& m) {
         m.mutable_inv_relay_block()->mutable_hash()->set_bytes("\x01\x02\xff");
       }),
       "72 07 0A 05 0A 03 01 02 FF",
       "InvRelayBlock(InvRelayBlockMessage { hash: Some(Hash { bytes: [1, 2, 255] }) })"},
      {"block count response", value<VecnodMessage>([](auto& m) {
         m.mutable_get_block_count_response()->set_block_count(10);
         m.mutable_get_block_count_response()->set_header_count(300);
       }),
       "D2 40 05 08 0A 10 AC 02", ""},
      {"block count response, empty error", value<VecnodMessage>([](auto& m) {
         m.mutable_get_block_count_response()->set_block_count(10);
         m.mutable_get_block_count_response()->set_header_count(300);
         m.mutable_get_block_count_response()->mutable_error();
       }),
       "D2 40 08 08 0A 10 AC 02 C2 3E 00", ""},
      {"headers request", value<VecnodMessage>([](auto& m) {
         m.mutable_get_headers_request()->set_start_hash("ab");
         m.mutable_get_headers_request()->set_limit(5);
         m.mutable_get_headers_request()->set_is_ascending(true);
       }),
       "BA 41 08 0A 02 61 62 10 05 18 01", ""},
      {"hashrate estimate request", value<VecnodMessage>([](auto& m) {
         m.mutable_estimate_network_hashes_per_second_request()->set_window_size(1000);
         m.mutable_estimate_network_hashes_per_second_request()->set_start_hash("ab");
       }),
       "82 43 07 08 E8 07 12 02 61 62", ""},
      {"ban response, empty error",
       value<VecnodMessage>([](auto& m) { m.mutable_ban_response()->mutable_error(); }),
       "A2 42 03 C2 3E 00", ""},
      {"peer addresses", value<VecnodMessage>([](auto& m) {
         m.mutable_get_peer_addresses_response()->add_addresses()->set_addr("a");
       }),
       "9A 3F 05 0A 03 0A 01 61", ""},
      {"connected peer", value<VecnodMessage>([](auto& m) {
         auto* peer = m.mutable_get_connected_peer_info_response()->add_infos();
         peer->set_id("p");
         peer->set_is_outbound(true);
         peer->set_advertised_protocol_version(5);
       }),
       "CA 3F 09 0A 07 0A 01 70 30 01 48 05", ""},
      {"utxos by addresses", value<VecnodMessage>([](auto& m) {
         auto* entry = m.mutable_get_utxos_by_addresses_response()->add_entries();
         entry->set_address("a");
         entry->mutable_utxo_entry()->set_amount(5);
         entry->mutable_utxo_entry()->set_block_daa_score(7);
         entry->mutable_utxo_entry()->set_is_coinbase(true);
       }),
       "EA 41 0D 0A 0B 0A 01 61 1A 06 08 05 18 07 20 01", ""},
      {"notify utxos, empty address", value<VecnodMessage>([](auto& m) {
         m.mutable_notify_utxos_changed_request()->add_addresses("a");
         m.mutable_notify_utxos_changed_request()->add_addresses("");
       }),
       "CA 41 05 0A 01 61 0A 00", ""},
      {"mempool entry with fee", value<VecnodMessage>([](auto& m) {
         m.mutable_get_mempool_entry_response()->mutable_entry()->set_fee(1);
       }),
       "BA 3F 04 0A 02 08 01", ""},
      {"ibd block locator", value<VecnodMessage>([](auto& m) {
         m.mutable_ibd_block_locator()->mutable_target_hash();
         m.mutable_ibd_block_locator()->add_block_locator_hashes();
       }),
       "F2 01 04 0A 00 12 00", ""},
      {"blocks response: blocks written first, block_hashes printed first",
       value<VecnodMessage>([](auto& m) {
         m.mutable_get_blocks_response()->add_block_hashes()->assign("h");
         m.mutable_get_blocks_response()->add_blocks();
       }),
       "C2 40 05 1A 00 22 01 68",
       "GetBlocksResponse(GetBlocksResponseMessage { block_hashes: [\"h\"], blocks: [" +
           kEmptyBlock + "], error: None })"},
      {"outpoint", value<RpcOutpoint>([](auto& m) {
         m.set_transaction_id("ab");
         m.set_index(5);
       }),
       "0A 02 61 62 10 05", R"(RpcOutpoint { transaction_id: "ab", index: 5 })"},
      {"default outpoint", value<RpcOutpoint>([](auto&) {}), "",
       R"(RpcOutpoint { transaction_id: "", index: 0 })"},
      {"present default outpoint",
       value<RpcTransactionInput>([](auto& m) { m.mutable_previous_outpoint(); }), "0A 00", ""},
      {"rpc block with one parent level", value<RpcBlock>([](auto& m) {
         m.mutable_header()->set_version(1);
         m.mutable_header()->add_parents()->add_parent_hashes("ab");
       }),
       "0A 08 08 01 62 04 0A 02 61 62", ""},
      {"rpc header: parents after blue_work, blue_score before pruning_point",
       value<RpcBlockHeader>([](auto& m) {
         m.set_version(1);
         m.add_parents();
         m.set_blue_work("a");
         m.set_blue_score(1);
         m.set_pruning_point("p");
       }),
       "08 01 52 01 61 62 00 68 01 72 01 70",
       R"(RpcBlockHeader { version: 1, parents: [RpcBlockLevelParents { parent_hashes: [] }], hash_merkle_root: "", )"
       R"(accepted_id_merkle_root: "", utxo_commitment: "", timestamp: 0, bits: 0, nonce: 0, daa_score: 0, )"
       R"(blue_work: "a", pruning_point: "p", blue_score: 1 })"},
      {"negative timestamp", value<RpcBlockHeader>([](auto& m) { m.set_timestamp(-1); }),
       "30 FF FF FF FF FF FF FF FF FF 01", ""},
      {"difficulty 1.0", value<RpcBlockVerboseData>([](auto& m) { m.set_difficulty(1.0); }),
       "59 00 00 00 00 00 00 F0 3F", ""},
      {"difficulty -0.0 is not written",
       value<RpcBlockVerboseData>([](auto& m) { m.set_difficulty(-0.0); }), "",
       R"(RpcBlockVerboseData { hash: "", difficulty: -0.0, selected_parent_hash: "", transaction_ids: [], )"
       R"(is_header_only: false, blue_score: 0, children_hashes: [], merge_set_blues_hashes: [], )"
       R"(merge_set_reds_hashes: [], is_chain_block: false })",
       false},
      {"NaN difficulty is written", value<RpcBlockVerboseData>([](auto& m) {
         m.set_difficulty(std::numeric_limits<double>::quiet_NaN());
       }),
       "59 00 00 00 00 00 00 F8 7F", ""},
      {"verbose blue score", value<RpcBlockVerboseData>([](auto& m) { m.set_blue_score(1); }),
       "80 01 01", ""},
      {"verbose chain block",
       value<RpcBlockVerboseData>([](auto& m) { m.set_is_chain_block(true); }), "A0 01 01", ""},
      {"verbose children",
       value<RpcBlockVerboseData>([](auto& m) { m.add_children_hashes()->assign("x"); }),
       "8A 01 01 78", ""},
      {"input verbose data before sig_op_count", value<RpcTransactionInput>([](auto& m) {
         m.mutable_verbose_data();
         m.set_sig_op_count(1);
       }),
       "22 00 28 01",
       R"(RpcTransactionInput { previous_outpoint: None, signature_script: "", sequence: 0, sig_op_count: 1, )"
       R"(verbose_data: Some(RpcTransactionInputVerboseData) })"},
      {"daa block: ghostdag data before block", value<DaaBlock>([](auto& m) {
         m.mutable_block();
         m.mutable_ghostdag_data();
       }),
       "12 00 1A 00", ""},
      {"utxo entry", value<UtxoEntry>([](auto& m) {
         m.set_amount(1);
         m.set_is_coinbase(true);
       }),
       "08 01 20 01", ""},
      {"escaped text", value<RejectMessage>([](auto& m) {
         m.set_reason(
             std::string("q\"\\\t\r\n\0\x1b\x7f\xc2\x85\xc2\xad\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf"
                         "\xc3\xa9\xe2\x82\xac",
                         27));
       }),
       "0A 1B 71 22 5C 09 0D 0A 00 1B 7F C2 85 C2 AD E2 80 8B E2 80 AE EF BB BF C3 A9 E2 82 AC",
       R"(RejectMessage { reason: "q\"\\\t\r\n\0\u{1b}\u{7f}\u{85}\u{ad}\u{200b}\u{202e}\u{feff}é€" })"},
  };
}

TEST(Golden, EncodesDecodesAndPrints) {
  for (const Golden& row : golden_rows()) {
    SCOPED_TRACE(row.label);
    const std::unique_ptr<pb::Message> m = row.make();
    std::string bytes;
    encode_message(*m, bytes);
    EXPECT_EQ(row.wire, hex_of(bytes));
    EXPECT_EQ(bytes.size(), message_size(*m));

    std::unique_ptr<pb::Message> back(m->New());
    const auto fault = decode_message(as_bytes(bytes), *back);
    ASSERT_FALSE(fault) << fault->text();
    if (row.reads_back_equal) {
      EXPECT_TRUE(same_message(*m, *back));
    }
    EXPECT_EQ(row.wire, encoded_hex(*back));

    if (row.debug.empty()) continue;
    if (const auto* envelope = dynamic_cast<const VecnodMessage*>(m.get())) {
      EXPECT_EQ(row.debug, format_debug_payload(*envelope));
    } else {
      EXPECT_EQ(row.debug, debug_text(*m));
    }
  }
}

// Bodies that are not in canonical form: what they read as, and how that is
// written again.
struct Reading {
  const char* label;
  const char* type;
  std::string input;
  std::string rewritten;
  std::string debug;  // empty: not checked
};

const Reading kReadings[] = {
    {"undeclared field 2 between chain hashes",
     "VirtualSelectedParentChainChangedNotificationMessage", "0A 01 61 12 01 62 1A 01 63",
     "0A 01 61 1A 01 63",
     R"(VirtualSelectedParentChainChangedNotificationMessage { removed_chain_block_hashes: ["a"], added_chain_block_hashes: ["c"] })"},
    {"uint32 keeps the low 32 bits", "RpcOutpoint", "10 85 80 80 80 10", "10 05", ""},
    {"unknown field skipped", "RpcOutpoint", "1A 00", "", ""},
    {"bool 2 reads as true", "GetBlockTemplateResponseMessage", "10 02", "10 01", ""},
    {"second scalar wins, second string replaces", "GetInfoResponseMessage",
     "10 05 0A 01 61 10 06 0A 01 62", "0A 01 62 10 06", ""},
    {"message records merge, repeated records append", "RpcBlock",
     "0A 02 08 01 0A 02 38 07 12 00 12 02 08 02", "0A 04 08 01 38 07 12 00 12 02 08 02", ""},
    {"interleaved blocks and hashes", "GetBlocksResponseMessage", "22 01 61 1A 00 22 01 62",
     "1A 00 22 01 61 22 01 62", ""},
    {"header fields in any order", "BlockHeader", "72 00 68 01 62 00 08 01",
     "08 01 62 00 68 01 72 00", ""},
    {"field 2 of a mempool entry", "MempoolEntry", "08 01 12 01 61", "08 01", ""},
    {"fields 4 and 5 of a peer entry; time_offset -1", "GetConnectedPeerInfoMessage",
     "20 01 2A 00 38 FF FF FF FF FF FF FF FF FF 01", "38 FF FF FF FF FF FF FF FF FF 01", ""},
    {"unknown fields of every wire type, a group included", "PingMessage",
     "10 01 19 01 02 03 04 05 06 07 08 22 01 00 2B 08 01 2C 35 01 02 03 04 08 09", "08 09", ""},
    {"content inside a field-less payload", "VecnodMessage", "9A 01 02 08 01", "9A 01 00", ""},
    {"second variant replaces the first", "VecnodMessage", "C2 42 02 10 05 E2 3E 02 08 01",
     "E2 3E 02 08 01", ""},
    {"over-long key", "VecnodMessage", "F2 82 00 00", "F2 02 00", ""},
    {"over-long keys of known and unknown records", "VecnodMessage",
     "F2 82 00 00 F2 82 F2 86 82 00 00 F2 00 00 F2 86 00 00", "72 00", ""},
    {"over-long length", "VecnodMessage", "82 01 80 80 80 80 80 00", "82 01 00", ""},
    {"over-long key of a field kept in a block", "VecnodMessage", "F2 3E 06 1A 04 A0 80 00 01",
     "F2 3E 04 1A 02 20 01", ""},
    {"over-long varints in a group kept in a block", "RpcBlock", "A3 80 00 88 80 00 81 80 00 A4 00",
     "23 08 01 24", ""},
    {"same variant twice combines", "VecnodMessage", "C2 42 02 10 05 C2 42 03 0A 01 71",
     "C2 42 05 0A 01 71 10 05", ""},
};

TEST(Golden, NonCanonicalBodies) {
  for (const Reading& row : kReadings) {
    SCOPED_TRACE(row.label);
    auto m = fresh(row.type);
    ASSERT_NE(nullptr, m);
    const auto fault = decode_message(hex_bytes(row.input), *m);
    ASSERT_FALSE(fault) << fault->text();
    EXPECT_EQ(row.rewritten, encoded_hex(*m));
    if (!row.debug.empty()) {
      EXPECT_EQ(row.debug, debug_text(*m));
    }
  }
}

TEST(Golden, EveryValidCharacterIsAcceptedInText) {
  // First and last code points of each UTF-8 length, around the surrogates,
  // and the noncharacters, which are still valid text.
  const char* texts[] = {"\x01",         "\x7f",         "\xc2\x80",         "\xdf\xbf",
                         "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",     "\xef\xbf\xbd",
                         "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
  for (const char* text : texts) {
    ::protowire::RejectMessage m;
    m.set_reason(text);
    std::string bytes;
    encode_message(m, bytes);
    ::protowire::RejectMessage back;
    const auto fault = decode_message(as_bytes(bytes), back);
    EXPECT_FALSE(fault) << hex_of(text) << ": " << fault->text();
    EXPECT_EQ(text, back.reason());
  }
}

TEST(Golden, DoublesPrintInTheirShortestForm) {
  const struct {
    double value;
    const char* text;
  } rows[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {2.5e-5, "2.5e-5"},
      {1e-4, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, format_double(row.value)) << row.text;
}

TEST(Golden, BoundedDebugTextStopsWithAnEllipsis) {
  VecnodMessage m;
  m.mutable_inv_relay_block()->mutable_hash()->set_bytes(std::string(4 << 20, '\x07'));
  const std::string full = format_debug_payload(m);
  const std::string frame =
      "InvRelayBlock(InvRelayBlockMessage { hash: Some(Hash { bytes: [] }) })";
  EXPECT_EQ(frame.size() + 3u * (4 << 20) - 2, full.size());  // "7, " per byte

  for (std::size_t bound : {0u, 1u, 20u, 100u, 4096u}) {
    const std::string cut = format_debug_payload(m, bound);
    EXPECT_EQ(full.substr(0, bound) + "\xE2\x80\xA6", cut) << bound;
  }
  EXPECT_EQ(full, format_debug_payload(m, full.size()));  // at the bound: exactly the text

  // A cut never splits a character.
  m.mutable_reject()->set_reason("\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ("Reject(RejectMessage { reason: \"\xc3\xa9\xE2\x80\xA6", format_debug_payload(m, 34));
}

}  // namespace
}  // namespace drovik::protowire::test
