// The framing of one stratum pool connection: newline-delimited JSON lines
// in, `StratumLine` values out, and back.
//
// A codec belongs to one connection and is driven from that connection's IO
// thread only; it is not thread-safe. Every error ends the connection: the
// caller stops reading after the first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/stratum/line.h"

namespace drovik::stratum {

// Longest line accepted, its "\n" not counted. A pool (or anyone on a plain
// TCP path) that never sends "\n" must not make the read buffer grow without
// bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

enum class StratumCodecErrorKind : std::uint8_t {
  JsonParseError,
  JsonEncodeError,
  LineSplitError,
  LineEncodeError,
  Io,
  InvalidHeaderHash,
  LineTooLong,
};

struct StratumCodecError {
  StratumCodecErrorKind kind = StratumCodecErrorKind::Io;
  std::string text;  // JsonParseError, InvalidHeaderHash; already safe to log

  static StratumCodecError json_parse(std::string text) {
    return {StratumCodecErrorKind::JsonParseError, std::move(text)};
  }
  static StratumCodecError line_split() { return {StratumCodecErrorKind::LineSplitError, {}}; }
  static StratumCodecError io() { return {StratumCodecErrorKind::Io, {}}; }
  static StratumCodecError invalid_header_hash(std::string text) {
    return {StratumCodecErrorKind::InvalidHeaderHash, std::move(text)};
  }
  static StratumCodecError line_too_long() { return {StratumCodecErrorKind::LineTooLong, {}}; }

  // "JSON parse error: {}", "IO error", "Invalid header_hash: {}", ...
  std::string display() const;
  // JsonParseError("..."), Io(()), LineSplitError, ...
  std::string debug() const;

  friend bool operator==(const StratumCodecError&, const StratumCodecError&) = default;
};

// The growable read buffer of a connection: bytes not yet taken as lines.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t initial_capacity = 8192);

  std::string_view data() const { return {bytes_.data() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }

  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Room for at least `min_room` more bytes at the back; moves the unread
  // bytes to the front or grows only when they fill the buffer.
  std::span<char> prepare(std::size_t min_room);
  // Marks `n` bytes of the prepared room as filled.
  void commit(std::size_t n);
  void append(std::string_view bytes);

 private:
  std::vector<char> bytes_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// What one decode call gives: nothing yet (no complete line), a line, or an
// error.
using DecodeResult = std::variant<std::monostate, StratumLine, StratumCodecError>;

class StratumCodec {
 public:
  // Takes at most one complete line from the front of `buffer`.
  DecodeResult decode(ReadBuffer& buffer);
  // After the peer ended the stream: the remaining lines, then the
  // unterminated rest once, then nothing.
  DecodeResult decode_eof(ReadBuffer& buffer);
  // Appends the line's compact JSON and "\n"; on error nothing is appended.
  std::optional<StratumCodecError> encode(const StratumLine& line, std::string& out);

 private:
  // One complete line, parsed with the end-of-stream wording when `eof`.
  DecodeResult next_line(ReadBuffer& buffer, bool eof);
  DecodeResult take_line(ReadBuffer& buffer, std::size_t end, std::size_t consumed, bool eof);

  // Bytes at the front already searched for "\n" without finding one.
  std::size_t next_search_ = 0;
};

// The parse of one line's text shared by both decoders; `eof` selects only
// the wording of the debug lines.
std::variant<StratumLine, StratumCodecError> parse_stratum_line(std::string_view text, bool eof);

// The line's wire text without the "\n", for tests and tools.
Expected<std::string> encode_line_text(const StratumLine& line);

}  // namespace drovik::stratum
