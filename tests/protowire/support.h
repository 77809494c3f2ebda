// Helpers for the node message tests: hex in and out, fresh messages by type
// name, and equality that treats NaN as equal to itself.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/text.h"
#include "protowire/codec.h"
#include "protowire/protowire.pb.h"
#include "support/hex_bytes.h"

namespace drovik::protowire::test {

namespace pb = google::protobuf;
using drovik::test::hex_bytes;

inline std::string hex_of(std::string_view bytes) {
  std::string spaced;
  for (unsigned char c : bytes) {
    if (!spaced.empty()) spaced += ' ';
    spaced += to_hex(&c, 1);
  }
  for (char& c : spaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return spaced;
}

inline std::string encoded_hex(const pb::Message& m) {
  std::string out;
  encode_message(m, out);
  return hex_of(out);
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline const pb::FileDescriptor& schema() {
  return *::protowire::VecnodMessage::descriptor()->file();
}

inline std::unique_ptr<pb::Message> fresh(const pb::Descriptor& type) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
}

inline std::unique_ptr<pb::Message> fresh(const std::string& type_name) {
  const pb::Descriptor* type = schema().FindMessageTypeByName(type_name);
  return type != nullptr ? fresh(*type) : nullptr;
}

inline bool same_message(const pb::Message& a, const pb::Message& b) {
  pb::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

}  // namespace drovik::protowire::test
