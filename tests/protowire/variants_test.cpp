// The 115 payload variants, as one table: the independent check of the
// envelope's schema, each row's number, carried type and field-less flag.
#include <gtest/gtest.h>

#include <set>

#include "protowire/debug_text.h"
#include "protowire/vecnod.h"
#include "support.h"

namespace drovik::protowire::test {
namespace {

struct VariantRow {
  const char* name;
  int number;
  bool fieldless;
};

constexpr VariantRow kVariants[] = {
    {"Addresses", 1, false},
    {"Block", 2, false},
    {"Transaction", 3, false},
    {"BlockLocator", 5, false},
    {"RequestAddresses", 6, false},
    {"RequestRelayBlocks", 10, false},
    {"RequestTransactions", 12, false},
    {"IbdBlock", 13, false},
    {"InvRelayBlock", 14, false},
    {"InvTransactions", 15, false},
    {"Ping", 16, false},
    {"Pong", 17, false},
    {"Verack", 19, true},
    {"Version", 20, false},
    {"TransactionNotFound", 21, false},
    {"Reject", 22, false},
    {"PruningPointUtxoSetChunk", 25, false},
    {"RequestIbdBlocks", 26, false},
    {"UnexpectedPruningPoint", 27, true},
    {"IbdBlockLocator", 30, false},
    {"IbdBlockLocatorHighestHash", 31, false},
    {"RequestNextPruningPointUtxoSetChunk", 33, true},
    {"DonePruningPointUtxoSetChunks", 34, true},
    {"IbdBlockLocatorHighestHashNotFound", 35, true},
    {"BlockWithTrustedData", 36, false},
    {"DoneBlocksWithTrustedData", 37, true},
    {"RequestPruningPointAndItsAnticone", 40, true},
    {"BlockHeaders", 41, false},
    {"RequestNextHeaders", 42, true},
    {"DoneHeaders", 43, true},
    {"RequestPruningPointUtxoSet", 44, false},
    {"RequestHeaders", 45, false},
    {"RequestBlockLocator", 46, false},
    {"PruningPoints", 47, false},
    {"RequestPruningPointProof", 48, true},
    {"PruningPointProof", 49, false},
    {"GetCurrentNetworkRequest", 1001, true},
    {"GetCurrentNetworkResponse", 1002, false},
    {"SubmitBlockRequest", 1003, false},
    {"SubmitBlockResponse", 1004, false},
    {"GetBlockTemplateRequest", 1005, false},
    {"GetBlockTemplateResponse", 1006, false},
    {"NotifyBlockAddedRequest", 1007, true},
    {"NotifyBlockAddedResponse", 1008, false},
    {"BlockAddedNotification", 1009, false},
    {"GetPeerAddressesRequest", 1010, true},
    {"GetPeerAddressesResponse", 1011, false},
    {"GetSelectedTipHashRequest", 1012, true},
    {"GetSelectedTipHashResponse", 1013, false},
    {"GetMempoolEntryRequest", 1014, false},
    {"GetMempoolEntryResponse", 1015, false},
    {"GetConnectedPeerInfoRequest", 1016, true},
    {"GetConnectedPeerInfoResponse", 1017, false},
    {"AddPeerRequest", 1018, false},
    {"AddPeerResponse", 1019, false},
    {"SubmitTransactionRequest", 1020, false},
    {"SubmitTransactionResponse", 1021, false},
    {"NotifyVirtualSelectedParentChainChangedRequest", 1022, true},
    {"NotifyVirtualSelectedParentChainChangedResponse", 1023, false},
    {"VirtualSelectedParentChainChangedNotification", 1024, false},
    {"GetBlockRequest", 1025, false},
    {"GetBlockResponse", 1026, false},
    {"GetSubnetworkRequest", 1027, false},
    {"GetSubnetworkResponse", 1028, false},
    {"GetVirtualSelectedParentChainFromBlockRequest", 1029, false},
    {"GetVirtualSelectedParentChainFromBlockResponse", 1030, false},
    {"GetBlocksRequest", 1031, false},
    {"GetBlocksResponse", 1032, false},
    {"GetBlockCountRequest", 1033, true},
    {"GetBlockCountResponse", 1034, false},
    {"GetBlockDagInfoRequest", 1035, true},
    {"GetBlockDagInfoResponse", 1036, false},
    {"ResolveFinalityConflictRequest", 1037, false},
    {"ResolveFinalityConflictResponse", 1038, false},
    {"NotifyFinalityConflictsRequest", 1039, true},
    {"NotifyFinalityConflictsResponse", 1040, false},
    {"FinalityConflictNotification", 1041, false},
    {"FinalityConflictResolvedNotification", 1042, false},
    {"GetMempoolEntriesRequest", 1043, true},
    {"GetMempoolEntriesResponse", 1044, false},
    {"ShutDownRequest", 1045, true},
    {"ShutDownResponse", 1046, false},
    {"GetHeadersRequest", 1047, false},
    {"GetHeadersResponse", 1048, false},
    {"NotifyUtxosChangedRequest", 1049, false},
    {"NotifyUtxosChangedResponse", 1050, false},
    {"UtxosChangedNotification", 1051, false},
    {"GetUtxosByAddressesRequest", 1052, false},
    {"GetUtxosByAddressesResponse", 1053, false},
    {"GetVirtualSelectedParentBlueScoreRequest", 1054, true},
    {"GetVirtualSelectedParentBlueScoreResponse", 1055, false},
    {"NotifyVirtualSelectedParentBlueScoreChangedRequest", 1056, true},
    {"NotifyVirtualSelectedParentBlueScoreChangedResponse", 1057, false},
    {"VirtualSelectedParentBlueScoreChangedNotification", 1058, false},
    {"BanRequest", 1059, false},
    {"BanResponse", 1060, false},
    {"UnbanRequest", 1061, false},
    {"UnbanResponse", 1062, false},
    {"GetInfoRequest", 1063, true},
    {"GetInfoResponse", 1064, false},
    {"StopNotifyingUtxosChangedRequest", 1065, false},
    {"StopNotifyingUtxosChangedResponse", 1066, false},
    {"NotifyPruningPointUtxoSetOverrideRequest", 1067, true},
    {"NotifyPruningPointUtxoSetOverrideResponse", 1068, false},
    {"PruningPointUtxoSetOverrideNotification", 1069, true},
    {"StopNotifyingPruningPointUtxoSetOverrideRequest", 1070, true},
    {"StopNotifyingPruningPointUtxoSetOverrideResponse", 1071, false},
    {"EstimateNetworkHashesPerSecondRequest", 1072, false},
    {"EstimateNetworkHashesPerSecondResponse", 1073, false},
    {"NotifyVirtualDaaScoreChangedRequest", 1074, true},
    {"NotifyVirtualDaaScoreChangedResponse", 1075, false},
    {"VirtualDaaScoreChangedNotification", 1076, false},
    {"NotifyNewBlockTemplateRequest", 1081, true},
    {"NotifyNewBlockTemplateResponse", 1082, false},
    {"NewBlockTemplateNotification", 1083, true},
};

std::string carried_type(const std::string& variant) {
  if (variant == "Block" || variant == "IbdBlock") return "BlockMessage";
  if (variant == "Transaction") return "TransactionMessage";
  return variant + "Message";
}

// The key of a length-delimited record with this field number.
std::string key_hex(int number) {
  std::uint64_t key = static_cast<std::uint64_t>(number) * 8 + 2;
  std::string bytes;
  do {
    bytes += static_cast<char>((key & 0x7F) | (key > 0x7F ? 0x80 : 0));
    key >>= 7;
  } while (key != 0);
  return hex_of(bytes);
}

const pb::OneofDescriptor& payload_oneof() {
  return *::protowire::VecnodMessage::descriptor()->FindOneofByName("payload");
}

TEST(PayloadVariants, EachRowMatchesTheSchemaAndRoundTrips) {
  ASSERT_EQ(115u, std::size(kVariants));
  EXPECT_EQ(30, std::count_if(std::begin(kVariants), std::end(kVariants),
                              [](auto& r) { return r.fieldless; }));
  ASSERT_EQ(115, payload_oneof().field_count());
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    const VariantRow& row = kVariants[i];
    SCOPED_TRACE(row.name);
    const pb::FieldDescriptor* field =
        payload_oneof().field(static_cast<int>(i));  // declaration order
    ASSERT_EQ(row.number, field->number());
    EXPECT_EQ(row.name, variant_name(*field));
    ASSERT_EQ(pb::FieldDescriptor::TYPE_MESSAGE, field->type());
    EXPECT_EQ(carried_type(row.name), field->message_type()->name());
    EXPECT_EQ(row.fieldless, field->message_type()->field_count() == 0);

    ::protowire::VecnodMessage message;
    message.GetReflection()->MutableMessage(&message, field);
    const std::string expected = key_hex(row.number) + " 00";
    std::string body;
    encode_vecnod_message(message, body);
    EXPECT_EQ(expected, hex_of(body));
    EXPECT_EQ(body.size(), vecnod_message_size(message));
    EXPECT_EQ(row.number < 16 ? 2u : 3u, body.size());

    const DecodedMessage decoded = decode_vecnod_message(as_bytes(body));
    ASSERT_TRUE(decoded.ok()) << decoded.status.message;
    EXPECT_EQ(row.number, static_cast<int>(decoded.message->payload_case()));

    const std::string debug = format_debug_payload(message);
    EXPECT_EQ(std::string(row.name) + "(", debug.substr(0, std::strlen(row.name) + 1));
    if (row.fieldless) {
      EXPECT_EQ(std::string(row.name) + "(" + carried_type(row.name) + ")", debug);
    }
  }
}

TEST(PayloadVariants, UnusedNumbersDecodeToNoPayload) {
  std::set<int> used;
  for (const auto& row : kVariants) used.insert(row.number);
  const int unused[] = {4,  7,  8,  9,  11,   18,   23,   24,   28,
                        29, 32, 38, 39, 1077, 1078, 1079, 1080, 5000};
  for (int number : unused) {
    SCOPED_TRACE(number);
    EXPECT_FALSE(used.count(number));
    EXPECT_EQ(nullptr, ::protowire::VecnodMessage::descriptor()->FindFieldByNumber(number));
    const auto body = hex_bytes(key_hex(number) + " 02 08 01");
    const DecodedMessage decoded = decode_vecnod_message(body);
    ASSERT_TRUE(decoded.ok()) << decoded.status.message;
    EXPECT_EQ(::protowire::VecnodMessage::PAYLOAD_NOT_SET, decoded.message->payload_case());
    EXPECT_EQ(0u, vecnod_message_size(*decoded.message));  // the unknown record is not kept
  }
}

}  // namespace
}  // namespace drovik::protowire::test
