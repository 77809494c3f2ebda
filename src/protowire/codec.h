// The wire rules shared by every node protocol message, over the generated
// descriptors: a strict validator, decoding, encoding and sizing.
//
// libprotobuf alone accepts wire-type mismatches and over-long varints and
// names no error, so every body is first walked by `validate_message`; only
// bytes it accepts are parsed by libprotobuf, whose own limits are set wide so
// that the validator alone judges.
//
// All functions are stateless and thread-safe; none throws.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace drovik::protowire {

// Nesting budget of a top-level message: one level is spent per nested
// message, and skipping an unknown field (a group inside a group...) needs
// budget left.
inline constexpr int kNestingBudget = 100;

// Element budgets of one body, near what a real chain's block holds (a few
// thousand transactions in a few MB). Every element becomes an object of a
// hundred bytes or more once parsed, so a 4 MiB body of empty ones would take
// hundreds of MB. Each budget counts over the whole body.
inline constexpr std::size_t kMaxTransactions = 10'000;
inline constexpr std::size_t kMaxTransactionInputs = 25'000;
inline constexpr std::size_t kMaxTransactionOutputs = 25'000;
inline constexpr std::size_t kMaxParentLevels = 256;
inline constexpr std::size_t kMaxParentHashes = 4'096;
inline constexpr std::size_t kMaxUnknownFields = 4'096;
// Elements of every repeated field and unknown records together.
inline constexpr std::size_t kMaxElements = 65'536;

// Why a body was refused: one description text and the (message type, field)
// pairs on the way to the fault, innermost first.
struct MessageDecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Type.field: ...: description"
  std::string text() const;

  friend bool operator==(const MessageDecodeError&, const MessageDecodeError&) = default;
};

using DecodeFault = std::optional<MessageDecodeError>;

// Checks that `bytes` is a well-formed encoding of `type` within the element
// budgets above. nullopt when it is.
DecodeFault validate_message(const google::protobuf::Descriptor& type,
                             std::span<const std::uint8_t> bytes, int budget = kNestingBudget);

// The same check. When the body holds a varint longer than its shortest form
// (the wire rules accept up to ten bytes; libprotobuf's parser refuses long
// keys and lengths), `canonical` receives the same records with every varint
// shortest; otherwise it is left empty.
DecodeFault validate_message(const google::protobuf::Descriptor& type,
                             std::span<const std::uint8_t> bytes, std::string& canonical);

// Validates `bytes`, then merges them into `message` (normally a fresh one).
// Unknown fields are dropped, except below an `RpcBlock`: a block template is
// sent back to the node as received, so fields a newer node added survive.
// On a fault `message` is left in an unspecified state.
DecodeFault decode_message(std::span<const std::uint8_t> bytes, google::protobuf::Message& message);

// Appends the encoding: fields in field-number order, defaults left out, a
// negative zero double written as nothing (like +0.0). Cannot fail.
void encode_message(const google::protobuf::Message& message, std::string& out);

// The number of bytes `encode_message` appends.
std::size_t message_size(const google::protobuf::Message& message);

// Works out now what the codec works out once, on first use, for the types
// of `type`'s file: libprotobuf's descriptors and reflection of the file (a
// generated type builds them inside a once-only call, which an
// out-of-memory exception cannot leave), which types can hold a double, and
// the silenced library log.
void prepare_types(const google::protobuf::Descriptor& type);

// Wire-type names as error texts show them ("Varint", "LengthDelimited"...).
const char* wire_type_name(int wire_type);

}  // namespace drovik::protowire
