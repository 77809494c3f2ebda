/*
 * Reads JSON text into a JsonNode tree that keeps member order, repeated members and source
 * offsets, and writes values back as compact JSON or as debug text for messages. parse_json lets
 * sax_parse_json feed TreeBuilder, which adds each value to the container on top of its stack and
 * keeps the first error with its position. to_document turns a finished tree into a library
 * document, the form that is dumped as compact JSON. The debug helpers limit the length of what
 * they quote.
 */
#include "json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "common/peer_text.h"
#include "common/text.h"
#include "json/sax_parse.h"

namespace drovik::json {
namespace {

// Longest reader message kept in an error text; the JSON library quotes the
// last token read, which may be peer text of any length.
constexpr std::size_t kMaxReaderMessage = 256;

// Strips the library's "[json.exception...] parse error at line 1, column 2: "
// prefix; the position is added in this layer's own form.
std::string reader_message(const std::string& what) {
  // Each cut is made only if its marker is found, so a message of another shape goes whole to
  // peer_text.
  std::string_view text = what;
  const auto bracket = text.find("] ");
  if (bracket != std::string_view::npos) text.remove_prefix(bracket + 2);
  if (text.starts_with("parse error")) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return peer_text(text, kMaxReaderMessage);
}

// Builds the tree from parser events; a handler that returns false ends the parse. Events come in
// document order, so a container is placed before its children and gets its end offset last.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const char** read_to) : text_(text), read_to_(read_to) {}

  bool null() override { return value(JsonNode{}, false); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonKind::Bool;
    n.boolean = v;
    return value(std::move(n), false);
  }
  bool number_integer(number_integer_t v) override {
    JsonNode n;
    n.kind = JsonKind::Integer;
    n.integer = v;
    return value(std::move(n), true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.kind = JsonKind::Unsigned;
    n.unsigned_value = v;
    return value(std::move(n), true);
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return fail("number out of range", number_end());
    JsonNode n;
    n.kind = JsonKind::Float;
    n.real = v;
    return value(std::move(n), true);
  }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonKind::String;
    n.text = std::move(v);
    return value(std::move(n), false);
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON", offset()); }
  bool start_object(std::size_t) override { return open(JsonKind::Object); }
  bool key(string_t& name) override {
    // The name and its end offset wait here for the member's value. place moves them into the node
    // as soon as it is created, before a nested object can overwrite them.
    pending_key_ = std::move(name);
    pending_key_end_ = offset();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonKind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(reader_message(ex.what()), std::min(position, offset()));
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  JsonNode take_root() { return std::move(root_); }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }
  // A number is only known to have ended once the character after it was
  // read; at the end of the text there is none.
  std::size_t number_end() const {
    // In [12, the number is reported after the comma was read: read is 4 and the last byte is no
    // digit, so the end is 3. For a bare 12 the last byte is a digit, and read itself, 2, is the
    // end.
    const std::size_t read = offset();
    if (read == 0) return 0;
    const char last = text_[read - 1];
    return (last >= '0' && last <= '9') ? read : read - 1;
  }

  bool fail(std::string message, std::size_t at) {
    if (!failed_) {
      failed_ = true;
      error_ = with_position(message, text_, at);
    }
    return false;
  }

  // Adds the node to the open container, or makes it the root, and returns its address inside the
  // tree. The caller must have checked the value limit first.
  JsonNode* place(JsonNode&& node) {
    ++values_;
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    JsonNode& parent = *stack_.back();
    if (parent.kind == JsonKind::Object) {
      node.key = std::move(pending_key_);
      node.key_end = pending_key_end_;
    }
    parent.children.push_back(std::move(node));
    // The address holds until the parent's children grow again, which cannot happen while this
    // node is on the stack, since new nodes go to the top entry.
    return &parent.children.back();
  }

  bool value(JsonNode&& node, bool is_number) {
    if (values_ >= kMaxJsonValues) return fail("value limit exceeded", offset());
    node.end = is_number ? number_end() : offset();
    place(std::move(node));
    return true;
  }

  bool open(JsonKind kind) {
    // Checked before the push, so kMaxJsonDepth levels may be open and the next is refused. This
    // also bounds the recursion of to_document over a parsed tree.
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded", offset());
    if (values_ >= kMaxJsonValues) return fail("value limit exceeded", offset());
    JsonNode n;
    n.kind = kind;
    stack_.push_back(place(std::move(n)));
    return true;
  }

  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** read_to_;
  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  std::size_t values_ = 0;
  bool failed_ = false;
  std::string error_;
};

// The node as a JSON document of the library: ordered_json keeps member order,
// json sorts members by name; a repeated member keeps its last value.
template <typename Json>
Json to_document(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null:
      return nullptr;
    case JsonKind::Bool:
      return node.boolean;
    case JsonKind::Integer:
      return node.integer;
    case JsonKind::Unsigned:
      return node.unsigned_value;
    case JsonKind::Float:
      return node.real;
    case JsonKind::String:
      return node.text;
    case JsonKind::Array: {
      auto out = Json::array();
      for (const auto& c : node.children) out.push_back(to_document<Json>(c));
      return out;
    }
    case JsonKind::Object: {
      auto out = Json::object();
      // Assigning by name lets a repeated member overwrite the earlier value: a:1, b:2, a:3 leaves
      // a at 3, and in ordered_json a keeps its first place.
      for (const auto& c : node.children) out[c.key] = to_document<Json>(c);
      return out;
    }
  }
  return nullptr;
}

void append_debug(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      out += "Null";
      break;
    case JsonValue::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case JsonValue::value_t::number_integer:
      out += fmt::format("Number({})", v.get<std::int64_t>());
      break;
    case JsonValue::value_t::number_unsigned:
      out += fmt::format("Number({})", v.get<std::uint64_t>());
      break;
    case JsonValue::value_t::number_float:
      out += fmt::format("Number({})", format_float(v.get<double>()));
      break;
    case JsonValue::value_t::string:
      out += fmt::format("String({})", debug_string(v.get_ref<const std::string&>()));
      break;
    case JsonValue::value_t::binary:
      out += "Binary";
      break;
    case JsonValue::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v) {
        // Tested before each item, so a large array stops early instead of being written in full
        // and then cut by bounded_debug. The closing bracket is still added.
        if (debug_text_full(out)) break;
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "]";
      break;
    }
    case JsonValue::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (debug_text_full(out)) break;
        if (!first) out += ", ";
        first = false;
        out += debug_string(key);
        out += ": ";
        append_debug(out, item);
      }
      out += "}";
      break;
    }
  }
}

}  // namespace

const JsonNode* JsonNode::member(std::string_view name) const {
  if (kind != JsonKind::Object) return nullptr;
  // Searched from the back so that a repeated name gives its last value, in agreement with
  // to_document. The pointer leads into this node's children and goes stale if they are moved or
  // freed.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (it->key == name) return &*it;
  }
  return nullptr;
}

// Takes non-negative whole numbers only: 5 passes, while -5, 5.0 and a string holding 5 give
// nothing.
std::optional<std::uint64_t> JsonNode::as_u64() const {
  if (kind == JsonKind::Unsigned) return unsigned_value;
  if (kind == JsonKind::Integer && integer == 0) return 0;  // "-0"
  return std::nullopt;
}

std::optional<std::uint32_t> JsonNode::as_u32() const {
  const auto v = as_u64();
  // Refused, not truncated: 4294967296 would otherwise become 0.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Takes all three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> JsonNode::as_f64() const {
  switch (kind) {
    case JsonKind::Integer:
      return static_cast<double>(integer);
    case JsonKind::Unsigned:
      return static_cast<double>(unsigned_value);
    case JsonKind::Float:
      return real;
    default:
      return std::nullopt;
  }
}

Expected<JsonNode> parse_json(std::string_view text) {
  // Shared by address: sax_parse_json moves it forward, and the builder turns it into offsets.
  const char* read_to = text.data();
  TreeBuilder builder(text, &read_to);
  const bool ok = sax_parse_json(text, builder, &read_to);
  if (!ok || builder.failed()) {
    if (builder.failed()) return Error{builder.error()};
    return Error{
        with_position("invalid JSON", text, static_cast<std::size_t>(read_to - text.data()))};
  }
  return builder.take_root();
}

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonValue to_json_value(const JsonNode& node) {
  return to_document<JsonValue>(node);
}

std::string sorted_compact_json(const JsonNode& node) {
  // Members come out sorted because nlohmann::json keeps them in a sorted map. The replace handler
  // writes U+FFFD for invalid UTF-8, where the default would throw.
  return to_document<nlohmann::json>(node).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

namespace {

// Plain decimals for a decimal point position in (min_point, 16], else the
// exponent form.
std::string float_text(double value, int min_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out by the decimal exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, point 4, and splitting after four
  // digits restores 1234.5.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    if (n <= point) {
      out += digits;
      // 1500 has digits 15 and point 4, so two zeros and then .0 follow.
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > min_point) {
    out += "0.";
    // 0.00015 has exponent -4 and point -3, so three zeros go before 15.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Outside the plain range one digit stands before the point: 1e16 has point 17 and is written
    // 1e16, with no .0 and no plus sign.
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exponent);
  }
  return out;
}

}  // namespace

std::string format_float(double value) {
  // The lowest point still written plainly is -4: 0.00001 stays as it is, while 0.000001 becomes
  // 1e-6.
  return float_text(value, -5);
}

std::string debug_float(double value) {
  // One place stricter than format_float: point -4 is no longer plain, so 0.00001 becomes 1e-5.
  return float_text(value, -4);
}

std::string json_debug(const JsonValue& value) {
  std::string out;
  append_debug(out, value);
  return bounded_debug(std::move(out));
}

// Names the kind of value found, with its content for scalars. Arrays and objects give only a
// word, and strings are limited to 64 bytes before quoting.
std::string describe_unexpected(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case JsonKind::Integer:
      return fmt::format("integer `{}`", node.integer);
    case JsonKind::Unsigned:
      return fmt::format("integer `{}`", node.unsigned_value);
    case JsonKind::Float:
      return fmt::format("floating point `{}`", format_float(node.real));
    case JsonKind::String:
      return fmt::format("string {}", debug_string(node.text, 64));
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

namespace {

// The longest start of `text` (longer than `max_bytes`) of at most
// `max_bytes` bytes that ends at a character boundary.
std::size_t whole_chars(std::string_view text, std::size_t max_bytes) {
  // text[cut] is the first byte left out; if it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and a limit of 2, A9 moves the cut back to 1, keeping only
  // the first character.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string debug_string(std::string_view text, std::size_t max_bytes) {
  // Secrets are blanked in the pool's text before it is quoted; what the
  // quoting writes back is blanked when the line is written.
  const BlankedText blanked = blank_secrets(text, max_bytes);
  const std::string_view shown = blanked.text;
  // The limit applies before quoting, so whatever quoting adds comes on top. Shortening is marked
  // by an ellipsis whether it happens here or is reported in blanked.cut.
  if (shown.size() > max_bytes) {
    return debug_quote(shown.substr(0, whole_chars(shown, max_bytes))) + "\xE2\x80\xA6";
  }
  return debug_quote(shown) + (blanked.cut ? "\xE2\x80\xA6" : "");
}

std::string bounded_debug(std::string text) {
  if (text.size() <= kDebugTextBytes) return text;
  // The ellipsis added after the cut takes the result up to three bytes beyond kDebugTextBytes.
  text.resize(whole_chars(text, kDebugTextBytes));
  return text + "\xE2\x80\xA6";
}

}  // namespace drovik::json
