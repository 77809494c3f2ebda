// The stratum wire format reads and writes its lines through the shared JSON
// layer; these are the names of it that the format's code uses.
#pragma once

#include "json/json.h"

namespace drovik::stratum {

using json::bounded_debug;
using json::compact_json;
using json::debug_float;
using json::debug_string;
using json::debug_text_full;
using json::describe_unexpected;
using json::json_debug;
using json::JsonKind;
using json::JsonNode;
using json::JsonValue;
using json::kDebugTextBytes;
using json::parse_json;
using json::sorted_compact_json;
using json::to_json_value;
using json::with_position;

}  // namespace drovik::stratum
