// A check of a JSON text ahead of the JSON library's reader.
//
// On an error the library quotes, in the text it builds, everything it read
// since the last string or number began (a control byte as "<U+000A>", eight
// bytes), and copies that several times before a reader's handler hears of
// it: a long run of whitespace ending in a wrong byte costs many times its
// own size. `check_json_syntax` reads a text exactly as the library's strict
// reader does (one value, whitespace around it, no comments; a number a
// double cannot hold is refused), keeping nothing but one bit per level of
// nesting, and tells whether and where the library would fail, what it would
// say and how much it would quote.
//
// Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik::json {

enum class InvalidUtf8 {
  Refuse,   // the reader's error
  Replace,  // each byte of no valid UTF-8 sequence reads as U+FFFD
};

// Most characters of the text an error text quotes as the library does;
// past it the quote is cut to its last `kJsonQuoteTail` characters.
inline constexpr std::size_t kMaxJsonQuote = 64 * 1024;
inline constexpr std::size_t kJsonQuoteTail = 16;

struct JsonSyntax {
  bool valid = true;
  // The rest describes the first error.
  std::size_t read = 0;    // bytes of the text read when it is found
  std::size_t quoted = 0;  // characters the library's error text quotes
  // When more than `max_quote` are quoted: where the text may end for the
  // library to quote at most `max_quote` on reaching the end.
  std::size_t cut = 0;
  int id = 0;  // the library's exception: 101 parse_error, 406 out_of_range
  nlohmann::detail::position_t position{};
  std::string message;    // the library's message, its quote cut
  std::string last_read;  // what the library quotes (cut the same way)

  // The library's exception for this error, built as the library builds it
  // (`what()` is the library's text when nothing was cut).
  nlohmann::detail::parse_error parse_error() const;
  nlohmann::detail::out_of_range out_of_range() const;
  std::string what() const;
};

// `max_quote`: characters of a quote shown whole (at least
// `kJsonQuoteTail`).
JsonSyntax check_json_syntax(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::Refuse,
                             std::size_t max_quote = kMaxJsonQuote);

}  // namespace drovik::json
