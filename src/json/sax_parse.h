// The one way the program hands outside JSON text (a pool's line, a node's
// answer, a downloaded or stored file) to the JSON library's SAX reader.
//
// The handler hears what the library's strict reader (one value, whitespace
// around it, no comments) tells it, the library's own error texts included,
// with one difference. On an error the library quotes all it read since the
// last string or number began, and copies that several times over before
// the handler hears of it; an error that would quote more than
// `kMaxJsonQuote` characters (a long run of whitespace, or a long string,
// before a wrong byte) is told instead with the end of that quote only.
// Such a text is found by `check_json_syntax` first (texts too short to hold
// one skip it) and the library then reads it only up to where the quote
// grew too long: the handler hears every event before that place, so that
// a handler that stops there (a bound, an id found) stops as it did, and
// then the error of the whole text; what lies between (brackets, literals,
// the long string or number) it does not hear.
//
// `read_to`, when given, follows how far the library has read in the text,
// for the handler's own texts; for the error above it is set where the
// error was found. Thread-safe for separate handlers.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "json/syntax.h"

namespace drovik::json {

using SaxHandler = nlohmann::json_sax<nlohmann::json>;

// What the library's sax_parse returns: true when the whole text was read
// and the handler refused nothing.
bool sax_parse_json(std::string_view text, SaxHandler& handler, const char** read_to = nullptr,
                    InvalidUtf8 invalid = InvalidUtf8::Refuse);

}  // namespace drovik::json
