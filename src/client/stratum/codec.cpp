/*
 * Turns the bytes of a pool connection into `StratumLine` values and such values back into text.
 * The read side fills a `ReadBuffer`; `decode` cuts one line from its front, checks length and
 * UTF-8, hands the text to `parse_stratum_line` and drops the bytes whether or not the parse
 * succeeds. Once the stream has ended, `decode_eof` is called until it gives nothing, so that the
 * last line without a line end is read too. The codec keeps one piece of state between calls, the
 * count of bytes already searched, which holds only for the buffer it was measured on.
 */
#include "client/stratum/codec.h"

#include <fmt/format.h>

#include <cstring>

#include "common/peer_text.h"
#include "common/text.h"
#include "log/log.h"

namespace drovik::stratum {
namespace {

constexpr std::string_view kTarget = "drovik::client::stratum::stratum_codec";
// Pool text quoted in log lines and error texts is cut as any peer's text;
// the lines drovik sends, as they are logged, at the longer bound.
constexpr std::size_t kMaxLoggedRaw = kPeerTextBytes;
constexpr std::size_t kMaxRawInError = kPeerTextBytes;
constexpr std::size_t kMaxLoggedDebug = 4096;

// Asked before a debug text is built, so that formatting a whole line costs nothing at lower
// levels. The comparison relies on more verbose levels having larger numbers.
bool debug_enabled() {
  return static_cast<int>(log::max_level()) >= static_cast<int>(log::Level::Debug);
}

std::string_view eof_suffix(bool eof) {
  return eof ? " (EOF)" : "";
}

// Strips the JSON library's "[json.exception.type_error.316] " prefix.
std::string writer_message(std::string_view what) {
  // Only the first "] " counts: "[json.exception.type_error.316] invalid byte" becomes "invalid
  // byte". A message without one is kept whole.
  const auto bracket = what.find("] ");
  if (bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
  return escape_control(what, 256);
}

// The header_hash rule of mining.notify: when element 1 of the params is an
// array it must be exactly four unsigned 64-bit integers. Returns the
// offending element.
const JsonNode* bad_header_hash(const JsonNode& root) {
  // Null means nothing to object to, which includes lines that are not mining.notify, params of
  // fewer than three elements and a hash that is not an array. For ["j",[1,2,3],9] the node of
  // [1,2,3] comes back; it points into `root` and lives no longer than that.
  const JsonNode* method = root.member("method");
  if (method == nullptr || !method->is_string() || method->text != "mining.notify") return nullptr;
  const JsonNode* params = root.member("params");
  if (params == nullptr || !params->is_array() || params->children.size() < 3) return nullptr;
  const JsonNode& hash = params->children[1];
  if (!hash.is_array()) return nullptr;
  bool ok = hash.children.size() == 4;
  for (const auto& word : hash.children) ok = ok && word.as_u64().has_value();
  return ok ? nullptr : &hash;
}

// A line as it may appear in a log line: the password of mining.authorize
// is replaced.
std::string loggable_json(const StratumLine& line, const std::string& text) {
  const auto* command = line.command();
  const auto* authorize = command != nullptr ? std::get_if<Authorize>(command) : nullptr;
  if (authorize == nullptr) return text;
  // The hiding is done on a copy, as the caller's line still has to go out with the real password.
  // Positional values ["u","p"] become ["u","<hidden>"], while the object form is replaced as a
  // whole.
  StratumLine copy = line;
  auto& params = std::get<Authorize>(std::get<StratumCommand>(copy.payload)).params;
  if (auto* p = std::get_if<AuthorizePositional>(&params)) {
    for (std::size_t i = 1; i < p->values.size(); ++i) p->values[i] = "<hidden>";
  } else {
    params = AuthorizeObject{"<hidden>"};
  }
  return compact_json(to_json(copy));
}

}  // namespace

std::string StratumCodecError::display() const {
  switch (kind) {
    case StratumCodecErrorKind::JsonParseError:
      return fmt::format("JSON parse error: {}", text);
    case StratumCodecErrorKind::JsonEncodeError:
      return "JSON encode error";
    case StratumCodecErrorKind::LineSplitError:
      return "Line split error";
    case StratumCodecErrorKind::LineEncodeError:
      return "Line encode error";
    case StratumCodecErrorKind::Io:
      return "IO error";
    case StratumCodecErrorKind::InvalidHeaderHash:
      return fmt::format("Invalid header_hash: {}", text);
    case StratumCodecErrorKind::LineTooLong:
      return fmt::format("Line too long: no line end within {} bytes", kMaxLineBytes);
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "IO error";
}

std::string StratumCodecError::debug() const {
  switch (kind) {
    case StratumCodecErrorKind::JsonParseError:
      return fmt::format("JsonParseError({})", debug_string(text, 4096));
    case StratumCodecErrorKind::JsonEncodeError:
      return "JsonEncodeError";
    case StratumCodecErrorKind::LineSplitError:
      return "LineSplitError";
    case StratumCodecErrorKind::LineEncodeError:
      return "LineEncodeError";
    case StratumCodecErrorKind::Io:
      return "Io(())";
    case StratumCodecErrorKind::InvalidHeaderHash:
      return fmt::format("InvalidHeaderHash({})", debug_string(text, 4096));
    case StratumCodecErrorKind::LineTooLong:
      return "LineTooLong";
  }
  return "Io(())";
}

ReadBuffer::ReadBuffer(std::size_t initial_capacity) : bytes_(initial_capacity) {}

void ReadBuffer::consume(std::size_t n) {
  DROVIK_CHECK(n <= size());
  head_ += n;
  // An emptied buffer starts again at offset 0, which gives back the full capacity without moving
  // a byte.
  if (head_ == tail_) head_ = tail_ = 0;
}

std::span<char> ReadBuffer::prepare(std::size_t min_room) {
  // With 8192 bytes of capacity, 8000 of them consumed and 192 unread, a request for 4096 moves
  // the 192 to the front and leaves 8000 free. With all 8192 unread it grows to max(16384, 12288)
  // = 16384. Either step invalidates views taken from `data()` and earlier spans.
  if (bytes_.size() - tail_ < min_room) {
    const std::size_t unread = size();
    if (head_ != 0) {
      // Source and target may overlap, hence memmove and not memcpy.
      std::memmove(bytes_.data(), bytes_.data() + head_, unread);
      head_ = 0;
      tail_ = unread;
    }
    if (bytes_.size() - tail_ < min_room)
      bytes_.resize(std::max(bytes_.size() * 2, unread + min_room));
  }
  // The span is all the free room, often more than `min_room`. Nothing in it counts as data until
  // `commit`.
  return {bytes_.data() + tail_, bytes_.size() - tail_};
}

void ReadBuffer::commit(std::size_t n) {
  DROVIK_CHECK(n <= bytes_.size() - tail_);
  tail_ += n;
}

void ReadBuffer::append(std::string_view bytes) {
  // `bytes` must not point into this buffer, as `prepare` may move or reallocate the storage
  // before the copy.
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

DecodeResult StratumCodec::decode(ReadBuffer& buffer) {
  return next_line(buffer, /*eof=*/false);
}

DecodeResult StratumCodec::next_line(ReadBuffer& buffer, bool eof) {
  const std::string_view data = buffer.data();
  // Only new bytes are searched: after 5000 bytes without a line end, the next call starts at
  // offset 5000. The clamp keeps the offset inside the data should the buffer have become shorter
  // since.
  const std::size_t start = std::min(next_search_, data.size());
  const void* hit = std::memchr(data.data() + start, '\n', data.size() - start);
  if (hit == nullptr) {
    // Exactly kMaxLineBytes pending bytes are still allowed, since the next one may be the line
    // end; one more and everything pending is dropped.
    if (data.size() > kMaxLineBytes) {
      next_search_ = 0;
      buffer.consume(data.size());
      return StratumCodecError::line_too_long();
    }
    next_search_ = data.size();
    return std::monostate{};
  }
  // The offset counts from the front of the buffer, which `take_line` is about to move; what
  // follows this line has not been searched.
  next_search_ = 0;
  const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
  return take_line(buffer, end, end + 1, eof);
}

DecodeResult StratumCodec::decode_eof(ReadBuffer& buffer) {
  auto result = next_line(buffer, /*eof=*/true);
  // Complete lines and errors go out first, one per call. Only when no "\n" is left is the rest
  // treated as a line.
  if (!std::holds_alternative<std::monostate>(result)) return result;
  next_search_ = 0;
  const std::string_view data = buffer.data();
  // A lone "\r" is the remains of a line end and not a line.
  if (data.empty() || data == "\r") {
    buffer.consume(data.size());
    return std::monostate{};
  }
  // No "\n" follows, so text and consumed length are the same. This empties the buffer, and the
  // next call gives nothing.
  return take_line(buffer, data.size(), data.size(), /*eof=*/true);
}

DecodeResult StratumCodec::take_line(ReadBuffer& buffer, std::size_t end, std::size_t consumed,
                                     bool eof) {
  // Needed besides the check in `next_line`: one large read can bring an overlong line together
  // with its "\n". A trailing "\r" counts towards the limit.
  if (end > kMaxLineBytes) {
    buffer.consume(consumed);
    return StratumCodecError::line_too_long();
  }
  std::string_view text = buffer.data().substr(0, end);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  DecodeResult result;
  if (!valid_utf8(text)) {
    result = StratumCodecError::line_split();
  } else {
    auto parsed = parse_stratum_line(text, eof);
    if (auto* line = std::get_if<StratumLine>(&parsed)) {
      result = std::move(*line);
    } else {
      result = std::move(std::get<StratumCodecError>(parsed));
    }
  }
  // Comes after the parse because `text` is a view of these bytes, and runs for failed lines as
  // well.
  buffer.consume(consumed);
  return result;
}

// The readings are tried in a fixed order: error answer, header_hash check, full typed line,
// generic mining.notify, unknown method. The first that fits wins, and the parse error at the end
// is for lines that fit none.
std::variant<StratumLine, StratumCodecError> parse_stratum_line(std::string_view text, bool eof) {
  const bool debug = debug_enabled();
  if (debug) {
    log::debug(kTarget, "Attempting to parse StratumLine{}: {}", eof_suffix(eof),
               peer_text(text, kMaxLoggedRaw));
  }
  auto root = parse_json(text);
  if (!root) return StratumCodecError::json_parse(root.error().message);

  // The envelope read by hand, for the error line and the generic notify.
  std::optional<std::uint32_t> id;
  std::optional<std::string> jsonrpc;
  if (const JsonNode* n = root->member("id")) {
    // An id beyond 32 bits is no id: cut to its low bits it would charge the
    // answer to another request.
    id = n->as_u32();
  }
  if (const JsonNode* n = root->member("jsonrpc"); n != nullptr && n->is_string())
    jsonrpc = n->text;

  // An `error` that `read_stratum_error` does not accept is no failure here; the line goes on to
  // the readings below.
  if (const JsonNode* n = root->member("error")) {
    if (auto error = read_stratum_error(*n)) {
      StratumLine line{id, ErrorPayload{std::move(*error)}, std::move(jsonrpc)};
      if (debug) {
        log::debug(kTarget, "Successfully parsed error StratumLine{}: {}", eof_suffix(eof),
                   peer_text(debug_text(line), kMaxLoggedDebug));
      }
      return line;
    }
  }

  // Has to run before the typed reading: `read_notify` accepts whatever params it is given, so a
  // malformed hash would not be reported there.
  if (const JsonNode* hash = bad_header_hash(*root)) {
    const std::string got = peer_text(sorted_compact_json(*hash), kMaxRawInError);
    if (debug)
      log::debug(kTarget, "Invalid header_hash in mining.notify{}: {}", eof_suffix(eof), got);
    return StratumCodecError::invalid_header_hash(
        fmt::format("Expected array of 4 u64 values, got {}", got));
  }

  // A pool's own requests carry ids of its own kind ("s1", 1.5, -1): JSON-RPC
  // allows any string or number.
  auto full = read_stratum_line(*root, text, ForeignIds::NoId);
  if (full) {
    if (debug) {
      log::debug(kTarget, "Successfully parsed StratumLine{}: {}", eof_suffix(eof),
                 peer_text(debug_text(*full), kMaxLoggedDebug));
    }
    return std::move(*full);
  }

  // Catches a mining.notify whose full reading failed. Its params are kept as plain JSON, or as
  // null when the member is absent.
  if (const JsonNode* method = root->member("method");
      method != nullptr && method->is_string() && method->text == "mining.notify") {
    const JsonNode* params = root->member("params");
    StratumLine line{id,
                     StratumCommand{MiningNotify{
                         MiningNotifyGeneric{params ? to_json_value(*params) : nullptr}}},
                     std::move(jsonrpc)};
    if (debug) {
      log::debug(kTarget, "Parsed as generic mining.notify: {}",
                 peer_text(debug_text(line), kMaxLoggedDebug));
    }
    return line;
  }

  // Pools send notifications and requests of their own (client.show_message,
  // client.get_version, ...): the session skips or refuses them and goes on.
  if (auto payload = unknown_method_payload(*root)) {
    // The id slot stays empty even if the request carried a number that fits 32 bits.
    StratumLine line{std::nullopt, std::move(*payload), std::move(jsonrpc)};
    if (debug) {
      log::debug(kTarget, "Parsed as unknown method{}: {}", eof_suffix(eof),
                 peer_text(debug_text(line), kMaxLoggedDebug));
    }
    return line;
  }

  return StratumCodecError::json_parse(fmt::format("Failed to parse StratumLine: {}. Raw JSON: {}",
                                                   full.error().message,
                                                   peer_text(text, kMaxRawInError)));
}

Expected<std::string> encode_line_text(const StratumLine& line) {
  try {
    // nlohmann's `dump` throws on a string that is not valid UTF-8; the exception ends here and
    // becomes an ordinary error.
    return to_json(line).dump();
  } catch (const JsonValue::exception& e) {
    return Error{writer_message(e.what())};
  }
}

std::optional<StratumCodecError> StratumCodec::encode(const StratumLine& line, std::string& out) {
  // The whole text is made before `out` is touched, so lines already waiting in `out` survive a
  // failure.
  auto text = encode_line_text(line);
  if (!text) return StratumCodecError::json_parse(text.error().message);
  if (debug_enabled()) {
    // Logs the text from `loggable_json`, not `*text`, which holds the password of an authorize
    // line.
    log::debug(kTarget, "Encoding StratumLine: {}",
               escape_control(loggable_json(line, *text), kMaxLoggedDebug));
  }
  out.reserve(out.size() + text->size() + 1);
  out += *text;
  out += '\n';
  return std::nullopt;
}

}  // namespace drovik::stratum
