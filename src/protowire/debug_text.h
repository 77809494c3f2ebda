// The debug text of node protocol messages, built from the descriptors:
//   TypeName { field: value, ... }   or TypeName alone for a field-less type,
// fields in declaration order, defaults included; absent messages "None",
// present ones "Some(...)", lists "[...]", strings quoted with escapes, bytes
// as decimal lists, enums by name when named, doubles in their shortest form.
//
// A `DebugText` may be bounded: past `max_bytes` the text is cut (never inside
// a UTF-8 character) and ends with "…", and the walk stops early, so a 4 MiB
// message costs no more than its first bytes. Below the bound the text is
// exactly the unbounded one. Not thread-safe; the functions are.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace drovik::protowire {

class DebugText {
 public:
  explicit DebugText(std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : max_bytes_(max_bytes) {}

  void append(std::string_view piece);
  bool full() const { return full_; }
  // Room left before the bound.
  std::size_t room() const { return full_ ? 0 : max_bytes_ - text_.size(); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t max_bytes_;
  bool full_ = false;
};

void format_debug(const google::protobuf::Message& message, DebugText& out);

std::string debug_text(const google::protobuf::Message& message,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// A oneof member's variant name: its field name in CamelCase
// (get_info_request -> GetInfoRequest).
std::string variant_name(const google::protobuf::FieldDescriptor& field);

// The shortest text that reads back to `value`, with at least one fractional
// digit, in exponent form from 1e16 up and below 1e-4; "NaN", "inf", "-inf",
// "-0.0".
std::string format_double(double value);

}  // namespace drovik::protowire
