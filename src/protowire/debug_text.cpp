#include "protowire/debug_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace drovik::protowire {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A string quoted and escaped; when bounded only a prefix is quoted, long
// enough that the cut falls after anything the prefix could distort.
void append_quoted(std::string_view text, DebugText& out) {
  constexpr std::size_t kSlack = 8;
  const std::size_t room = out.room();
  if (room < text.size() && room + kSlack < text.size()) text = text.substr(0, room + kSlack);
  out.append(debug_quote(text));
}

void append_bytes(std::string_view bytes, DebugText& out) {
  out.append("[");
  for (std::size_t i = 0; i < bytes.size() && !out.full(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("{}", static_cast<unsigned char>(bytes[i])));
  }
  out.append("]");
}

void append_enum(const pb::FieldDescriptor& field, int value, DebugText& out) {
  const pb::EnumValueDescriptor* named = field.enum_type()->FindValueByNumber(value);
  out.append(named != nullptr ? named->name() : fmt::format("{}", value));
}

// One element (index >= 0) or the singular value (index < 0).
void append_value(const pb::Message& message, const pb::FieldDescriptor& field, int index,
                  DebugText& out) {
  const pb::Reflection& r = *message.GetReflection();
  const bool rep = index >= 0;
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out.append(fmt::format(
          "{}", rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out.append(fmt::format(
          "{}", rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out.append(fmt::format(
          "{}", rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out.append(fmt::format(
          "{}", rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      out.append(format_double(rep ? r.GetRepeatedDouble(message, &field, index)
                                   : r.GetDouble(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      out.append(format_double(rep ? r.GetRepeatedFloat(message, &field, index)
                                   : r.GetFloat(message, &field)));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out.append((rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                     ? "true"
                     : "false");
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      append_enum(
          field,
          rep ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field),
          out);
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value =
          rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
              : r.GetStringReference(message, &field, &scratch);
      if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
        append_bytes(value, out);
      } else {
        append_quoted(value, out);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) {
        format_debug(r.GetRepeatedMessage(message, &field, index), out);
      } else if (r.HasField(message, &field)) {
        out.append("Some(");
        format_debug(r.GetMessage(message, &field), out);
        out.append(")");
      } else {
        out.append("None");
      }
      break;
  }
}

// "Some(VariantName(value))" or "None" for a oneof; the variant name is the
// member's field name in CamelCase.
void append_oneof(const pb::Message& message, const pb::OneofDescriptor& oneof, DebugText& out) {
  const pb::FieldDescriptor* set =
      message.GetReflection()->GetOneofFieldDescriptor(message, &oneof);
  if (set == nullptr) {
    out.append("None");
    return;
  }
  out.append("Some(");
  out.append(variant_name(*set));
  out.append("(");
  if (set->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    format_debug(message.GetReflection()->GetMessage(message, set), out);
  } else {
    append_value(message, *set, -1, out);
  }
  out.append("))");
}

}  // namespace

std::string variant_name(const pb::FieldDescriptor& field) {
  std::string name;
  bool upper = true;
  for (char c : field.name()) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

void DebugText::append(std::string_view piece) {
  if (full_) return;
  if (piece.size() <= max_bytes_ - text_.size()) {
    text_.append(piece);
    return;
  }
  std::size_t cut = max_bytes_ - text_.size();
  // Back up to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  text_.append(piece.substr(0, cut));
  text_.append(kEllipsis);
  full_ = true;
}

void format_debug(const pb::Message& message, DebugText& out) {
  const pb::Descriptor& type = *message.GetDescriptor();
  out.append(type.name());
  if (type.field_count() == 0) return;
  out.append(" { ");
  const pb::Reflection& r = *message.GetReflection();
  bool first = true;
  for (int i = 0; i < type.field_count() && !out.full(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    const pb::OneofDescriptor* oneof = field.real_containing_oneof();
    if (oneof != nullptr && oneof->field(0) != &field)
      continue;  // printed once, at its first member
    if (!first) out.append(", ");
    first = false;
    if (oneof != nullptr) {
      out.append(oneof->name());
      out.append(": ");
      append_oneof(message, *oneof, out);
      continue;
    }
    out.append(field.name());
    out.append(": ");
    if (!field.is_repeated()) {
      append_value(message, field, -1, out);
      continue;
    }
    out.append("[");
    const int n = r.FieldSize(message, &field);
    for (int k = 0; k < n && !out.full(); ++k) {
      if (k > 0) out.append(", ");
      append_value(message, field, k, out);
    }
    out.append("]");
  }
  out.append(" }");
}

std::string debug_text(const pb::Message& message, std::size_t max_bytes) {
  DebugText out(max_bytes);
  format_debug(message, out);
  return out.take();
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)xx
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent >= 16 || exponent < -4) {
    const std::string_view d = digits;
    return fmt::format("{}{}{}{}e{}", sign, d.substr(0, 1), d.size() > 1 ? "." : "", d.substr(1),
                       exponent);
  }
  if (exponent < 0) return fmt::format("{}0.{:0>{}}{}", sign, "", -exponent - 1, digits);
  const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) return fmt::format("{}{:0<{}}.0", sign, digits, int_len);
  return fmt::format("{}{}.{}", sign, std::string_view(digits).substr(0, int_len),
                     std::string_view(digits).substr(int_len));
}

}  // namespace drovik::protowire
