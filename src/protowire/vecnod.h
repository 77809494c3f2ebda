// The envelope of the node's message stream: one `VecnodMessage` per gRPC
// message body, carrying at most one of its 115 payload variants.
//
// Stateless and thread-safe. The gRPC transport owns framing and size limits;
// these functions see only the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "protowire/protowire.pb.h"

namespace drovik::protowire {

inline constexpr int kGrpcInternal = 13;

// A gRPC status as the transport hands it to the stream's reader.
struct GrpcStatus {
  int code = 0;
  std::string message;
};

struct DecodedMessage {
  std::optional<::protowire::VecnodMessage> message;  // set on success
  GrpcStatus status;                                  // code kGrpcInternal on failure

  bool ok() const { return message.has_value(); }
};

// Builds libprotobuf's descriptors and reflection of the node protocol, and
// what the codec works out from them, now: built on the first message
// otherwise, they could run out of memory where no exception can pass. The
// program does it at start.
void prepare_vecnod_messages();

// Decodes one received body. A fault gives INTERNAL with the text
// "failed to decode Protobuf message: ..." and no part of the message.
DecodedMessage decode_vecnod_message(std::span<const std::uint8_t> body);

// Appends the body (nothing when no payload is set). Cannot fail.
void encode_vecnod_message(const ::protowire::VecnodMessage& message, std::string& out);

// Bytes `encode_vecnod_message` appends: 0 without payload, else key, length
// prefix and carried message.
std::size_t vecnod_message_size(const ::protowire::VecnodMessage& message);

// "VariantName(carried message's debug text)", e.g. "Verack(VerackMessage)";
// "None" without payload. `max_bytes` bounds the text for log lines.
std::string format_debug_payload(const ::protowire::VecnodMessage& message,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace drovik::protowire
