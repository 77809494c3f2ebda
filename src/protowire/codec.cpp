// Decoding through the validator into libprotobuf, and encoding with the
// negative-zero rule.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "protowire/codec.h"

namespace drovik::protowire {
namespace {

namespace pb = google::protobuf;

// The validator has judged the bytes already; libprotobuf's own nesting
// limit must not refuse what it accepted (groups nest up to the budget below
// nested messages).
constexpr int kParserRecursionLimit = 4 * kNestingBudget;

// libprotobuf must never write to the console: the validator reports faults.
void silence_library_log() {
  static std::once_flag once;
  std::call_once(
      once, [] { pb::SetLogHandler([](pb::LogLevel, const char*, int, const std::string&) {}); });
}

constexpr std::string_view kKeptUnknownsType = "protowire.RpcBlock";

// Drops unknown fields everywhere except below an RpcBlock.
void drop_unknown_fields(pb::Message& message) {
  const pb::Descriptor& type = *message.GetDescriptor();
  if (type.full_name() == kKeptUnknownsType) return;
  const pb::Reflection& reflection = *message.GetReflection();
  reflection.MutableUnknownFields(&message)->Clear();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection.FieldSize(message, field);
      for (int i = 0; i < n; ++i)
        drop_unknown_fields(*reflection.MutableRepeatedMessage(&message, field, i));
    } else {
      drop_unknown_fields(*reflection.MutableMessage(&message, field));
    }
  }
}

// Whether a message of `type` can hold a double anywhere below it.
bool holds_double(const pb::Descriptor& type, int depth = 0) {
  if (depth > kNestingBudget) return true;  // a cycle: look rather than guess
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) return true;
    if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
        holds_double(*field.message_type(), depth + 1)) {
      return true;
    }
  }
  return false;
}

// The same, worked out once per type of the node protocol's file so that
// encoding skips, without locking, the subtrees that cannot hold one.
bool may_hold_double(const pb::Descriptor& type) {
  static const std::unordered_map<const pb::Descriptor*, bool> known = [&type] {
    std::unordered_map<const pb::Descriptor*, bool> map;
    const pb::FileDescriptor& file = *type.file();
    for (int i = 0; i < file.message_type_count(); ++i) {
      map.emplace(file.message_type(i), holds_double(*file.message_type(i)));
    }
    return map;
  }();
  const auto it = known.find(&type);
  return it != known.end() ? it->second : holds_double(type);
}

bool negative_zero(double v) {
  return v == 0.0 && std::signbit(v);
}

// Visits every negative-zero double below `message`; `fix` false only looks.
bool negative_zeros(const pb::Message& message, pb::Message* fix) {
  const pb::Descriptor& type = *message.GetDescriptor();
  if (!may_hold_double(type)) return false;
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  bool found = false;
  for (const pb::FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int n = repeated ? reflection.FieldSize(message, field) : 1;
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      for (int i = 0; i < n; ++i) {
        const double v = repeated ? reflection.GetRepeatedDouble(message, field, i)
                                  : reflection.GetDouble(message, field);
        if (!negative_zero(v)) continue;
        found = true;
        if (fix == nullptr) return true;
        if (repeated) {
          reflection.SetRepeatedDouble(fix, field, i, 0.0);
        } else {
          reflection.SetDouble(fix, field, 0.0);
        }
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        const pb::Message& child = repeated ? reflection.GetRepeatedMessage(message, field, i)
                                            : reflection.GetMessage(message, field);
        pb::Message* child_fix = nullptr;
        if (fix != nullptr) {
          child_fix = repeated ? reflection.MutableRepeatedMessage(fix, field, i)
                               : reflection.MutableMessage(fix, field);
        }
        if (negative_zeros(child, child_fix)) {
          found = true;
          if (fix == nullptr) return true;
        }
      }
    }
  }
  return found;
}

// The message as it is written: the same one, or a copy with +0.0 in place of
// every -0.0 (libprotobuf writes -0.0; the wire rule treats it as the default).
template <typename Use>
auto with_plain_zeros(const pb::Message& message, Use use) {
  if (!negative_zeros(message, nullptr)) return use(message);
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  negative_zeros(message, copy.get());
  return use(*copy);
}

}  // namespace

DecodeFault decode_message(std::span<const std::uint8_t> bytes, pb::Message& message) {
  std::string canonical;
  if (auto f = validate_message(*message.GetDescriptor(), bytes, canonical)) return f;
  if (!canonical.empty())
    bytes = {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()};
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return MessageDecodeError{"message too large", {}};
  }
  silence_library_log();
  pb::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kParserRecursionLimit);
  if (!message.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    // The validator accepted what the library refuses: a fault of ours, kept
    // visible rather than passing a half-read message on.
    return MessageDecodeError{"message accepted by the validator was refused by the parser", {}};
  }
  drop_unknown_fields(message);
  return std::nullopt;
}

void encode_message(const pb::Message& message, std::string& out) {
  silence_library_log();
  with_plain_zeros(message, [&out](const pb::Message& m) {
    const bool ok = m.AppendToString(&out);
    (void)ok;  // fails only for messages with missing required fields (proto3 has none)
    return 0;
  });
}

std::size_t message_size(const pb::Message& message) {
  silence_library_log();
  return with_plain_zeros(message, [](const pb::Message& m) { return m.ByteSizeLong(); });
}

void prepare_types(const pb::Descriptor& type) {
  silence_library_log();
  (void)may_hold_double(type);
}

}  // namespace drovik::protowire
