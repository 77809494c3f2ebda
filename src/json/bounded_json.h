// A JSON reader for what a node answers: the document is built only within a
// budget (nesting, values, items of one array or object, bytes of one
// string), checked while the text is read, so that an answer costs at most
// its budget however it is written. Nothing is copied first: neither the text
// nor a document.
//
// Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "common/status.h"
#include "json/json.h"
#include "json/syntax.h"

namespace drovik::json {

struct JsonBudget {
  std::size_t max_depth = kMaxJsonDepth;    // arrays and objects inside one another
  std::size_t max_values = kMaxJsonValues;  // every value, arrays and objects included
  std::size_t max_items = kMaxJsonValues;   // in one array, or members of one object
  std::size_t max_string_bytes = 1 << 20;   // one string or member name, decoded
};

// Exactly one JSON value, whitespace around it allowed; a repeated member
// keeps its last value. Errors: the bound passed, with where it was ("more
// than 64 levels of nesting at line 1 column 65"), or the reader's own text
// as `peer_text` shows it (the peer's bytes it quotes blanked and cut; of a
// long run before the error, its end only: `sax_parse_json`).
Expected<nlohmann::json> parse_bounded_json(std::string_view text, const JsonBudget& budget,
                                            InvalidUtf8 invalid = InvalidUtf8::Refuse);

}  // namespace drovik::json
