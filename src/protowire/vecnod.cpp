/*
 * Thin layer between the gRPC stream and the generic protobuf code: bodies go in and out through
 * the codec, and log text comes from the descriptor-driven printer. No state is kept from one call
 * to the next. Decoding reports a fault as a status inside its result, while encoding and sizing
 * have no failure result.
 */
#include "protowire/vecnod.h"

#include "protowire/codec.h"
#include "protowire/debug_text.h"

namespace drovik::protowire {

void prepare_vecnod_messages() {
  // Asking for the descriptor builds the file's descriptors and reflection.
  prepare_types(*::protowire::VecnodMessage::descriptor());
}

DecodedMessage decode_vecnod_message(std::span<const std::uint8_t> body) {
  DecodedMessage result;
  ::protowire::VecnodMessage message;
  // Decoding goes into a local message, so after a fault `result.message` is still empty and
  // `ok()` is false.
  if (auto fault = decode_message(body, message)) {
    result.status = GrpcStatus{kGrpcInternal, fault->text()};
    return result;
  }
  result.message = std::move(message);
  return result;
}

void encode_vecnod_message(const ::protowire::VecnodMessage& message, std::string& out) {
  encode_message(message, out);
}

std::size_t vecnod_message_size(const ::protowire::VecnodMessage& message) {
  return message_size(message);
}

std::string format_debug_payload(const ::protowire::VecnodMessage& message, std::size_t max_bytes) {
  DebugText out(max_bytes);
  const auto* reflection = message.GetReflection();
  const auto* oneof = message.GetDescriptor()->FindOneofByName("payload");
  const auto* variant = reflection->GetOneofFieldDescriptor(message, oneof);
  // Reflection gives null when no member of the oneof is set; the name and `GetMessage` below both
  // need a real field.
  if (variant == nullptr) {
    out.append("None");
    return out.take();
  }
  out.append(variant_name(*variant));
  out.append("(");
  // Name, parentheses and message share one bounded `out`, so `max_bytes` covers them all and a
  // cut text can lack the closing parenthesis.
  format_debug(reflection->GetMessage(message, variant), out);
  out.append(")");
  return out.take();
}

}  // namespace drovik::protowire
