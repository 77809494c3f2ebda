// The JSON layer of the stratum wire format and of the documents the program
// downloads (asset and release manifests).
//
// Texts are parsed once into a `JsonNode` tree that keeps what the strict
// readers decide on and a plain JSON document would lose: object members in
// the order they stood, repeated names kept, integers kept apart from numbers
// written with a fraction or exponent, and where each value ended in the text
// (for " at line L column C" in error texts). Values that are held and written
// back unchanged are `JsonValue` (member order kept).
//
// Parsing is bounded: nesting deeper than `kMaxJsonDepth`, more than
// `kMaxJsonValues` values and numbers outside the range of a 64-bit float are
// refused. All functions are pure and
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/peer_text.h"
#include "common/status.h"
#include "common/text.h"

namespace drovik::json {

using JsonValue = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in one line.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Most values (arrays, objects, members and items all count) in one line. The
// longest real lines hold a few dozen; without a bound a line of "0,0,0,..."
// would cost some 80 bytes of tree for every 2 bytes of text.
inline constexpr std::size_t kMaxJsonValues = 4096;

enum class JsonKind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;          // Integer: a number written with a leading "-"
  std::uint64_t unsigned_value = 0;  // Unsigned
  double real = 0;                   // Float
  std::string text;                  // String
  std::string key;                   // the member name when this node is an object member
  std::vector<JsonNode> children;    // array items, or object members in text order
  std::size_t key_end = 0;           // offset just past the member name
  std::size_t end = 0;               // offset just past the value

  bool is_null() const { return kind == JsonKind::Null; }
  bool is_string() const { return kind == JsonKind::String; }
  bool is_array() const { return kind == JsonKind::Array; }
  bool is_object() const { return kind == JsonKind::Object; }
  bool is_number() const {
    return kind == JsonKind::Integer || kind == JsonKind::Unsigned || kind == JsonKind::Float;
  }

  // The member of that exact name as a plain JSON object holds it (the last
  // of repeated members), or nullptr (also for non-objects).
  const JsonNode* member(std::string_view name) const;
  // An integer written without fraction or exponent, in range.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::uint32_t> as_u32() const;
  // Any number, integers converted to the nearest float.
  std::optional<double> as_f64() const;
};

// Parses exactly one JSON value surrounded by optional whitespace. The error
// text carries " at line L column C".
Expected<JsonNode> parse_json(std::string_view text);

// `message` followed by " at line L column C" for byte `offset` of `text`.
std::string with_position(std::string_view message, std::string_view text, std::size_t offset);

// The node as a held value; a repeated member keeps its last value.
JsonValue to_json_value(const JsonNode& node);

// Compact JSON with object members in ascending byte order of their names.
std::string sorted_compact_json(const JsonNode& node);

// Compact JSON of a held value (member order kept). Invalid UTF-8 in a string
// is replaced, so this never fails.
std::string compact_json(const JsonValue& value);

// Shortest text that reads back as the same double, with ".0" on whole values
// and an exponent ("1e16", "1.5e-7") outside [1e-5, 1e16).
std::string format_float(double value);

// The debug text of a float field: as `format_float`, but magnitudes below
// 1e-4 take the exponent form ("5e-5").
std::string debug_float(double value);

// The diagnostic form of a held value: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..}.
std::string json_debug(const JsonValue& value);

// What a reader found instead of what it expected, for "invalid type: {}"
// texts: "null", "boolean `true`", "integer `7`", "floating point `7.0`",
// "string \"x\"", "sequence" or "map".
std::string describe_unexpected(const JsonNode& node);

// A text quoted and escaped for a debug text, the process's secrets blanked
// (`blank_secrets`) and cut (with "…") when longer than `max_bytes`, so that
// peer text stays one sane log line.
std::string debug_string(std::string_view text, std::size_t max_bytes = 512);

// The most bytes of a debug text of what a peer sent (a whole command,
// result, error or line) that are shown: as much as `peer_text` shows. Its
// lists stop growing once past it.
inline constexpr std::size_t kDebugTextBytes = kPeerTextBytes;

// Whether a debug text being built is past `kDebugTextBytes`.
inline bool debug_text_full(const std::string& text) {
  return text.size() > kDebugTextBytes;
}

// A debug text (already escaped) cut to `kDebugTextBytes` at a character
// boundary, "…" marking a cut: every debug text of peer data ends here.
std::string bounded_debug(std::string text);

}  // namespace drovik::json
