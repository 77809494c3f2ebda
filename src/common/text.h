// Text helpers shared by every module. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovik {

// Text from a pool, node or plug-in made safe for one console line: control
// characters (C0, DEL and C1) become escapes such as "\n", "\t" or "\x1b", so a
// peer cannot move the cursor or forge lines; default-ignorable characters
// (zero width and direction marks, soft hyphen, embeddings, overrides,
// isolates, variation selectors, U+FEFF, tags, ...) become "\u{200b}" and the
// like, so it cannot hide characters or reorder how the line reads. Longer than `max_bytes` it is
// cut and "…" marks the cut. Invalid UTF-8 bytes are escaped as "\xNN".
std::string escape_control(std::string_view text, std::size_t max_bytes = 4096);

// The diagnostic rendering of a plain message: enclosed in double quotes, with
// double quotes, backslashes and control characters escaped ("\"", "\\", "\n",
// "\u{1b}"), and so are the default-ignorable characters (as `escape_control`
// does) and the line and paragraph separators. Invalid UTF-8 bytes show as "\u{fffd}". Past
// `max_bytes` bytes between the quotes the rendering stops at a whole character and "…" marks the
// cut.
std::string debug_quote(std::string_view text, std::size_t max_bytes = SIZE_MAX);

// `text` as a JSON string, quotes included: quotes, backslashes and control
// characters escaped ("\n", "\u001b"), each byte that starts no UTF-8
// character as U+FFFD, so the document stays valid whatever the text.
void append_json_string(std::string& out, std::string_view text);

// Standard base64 (RFC 4648, with "=" padding) of bytes.
std::string base64(std::string_view bytes);

// Lower-case hexadecimal of bytes, and its inverse (even length, either case);
// `from_hex` returns false on any other input and leaves `out` unspecified.
std::string to_hex(const unsigned char* data, std::size_t size);
bool from_hex(std::string_view hex, unsigned char* out, std::size_t out_size);

// Why a text is not hexadecimal: an odd number of digits (found first), or the
// byte position of the first character that is not a digit. Callers word it.
struct HexFault {
  enum class Kind { OddLength, InvalidCharacter };
  Kind kind = Kind::OddLength;
  std::size_t position = 0;
};

// The value of one hex digit of either case, or -1.
int hex_nibble(char c);

// The one hex decoder: digits of either case into `out`, which holds
// hex.size() / 2 bytes. Nothing is written when a fault is returned.
std::optional<HexFault> decode_hex_into(std::string_view hex, unsigned char* out);

// The first UTF-8 character of `text`, or nullopt when `text` is empty or does
// not begin with a valid, shortest-form character (no surrogates).
struct Utf8Char {
  char32_t code_point;
  std::size_t size;  // bytes, 1 to 4
};
std::optional<Utf8Char> decode_utf8(std::string_view text);

bool valid_utf8(std::string_view text);

// Number of characters in UTF-8 text (each invalid byte counts as one).
std::size_t utf8_length(std::string_view text);

// `text` without leading and trailing Unicode White_Space (UTF-8; invalid
// bytes count as non-space).
std::string_view trim(std::string_view text);

// A TCP port: optional "+", then ASCII digits only, at most 65535; anything
// else is no port.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text);
std::string ascii_lower(std::string_view text);

// Whether every byte of `text` is an ASCII digit (true for an empty text).
bool all_digits(std::string_view text);

// The system's message for an errno value.
std::string errno_text(int error);

// A URL text as lines may show it: everything from behind its first "://"
// (its start without one) up to and including its last "@" is left out, so
// neither a user name nor a password shows, even one holding "/" or "@".
std::string hide_url_credentials(std::string_view url);

}  // namespace drovik
