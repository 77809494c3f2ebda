/*
 * Tests of the stratum line codec in both directions: bytes split into lines, lines read into
 * payloads or errors, and lines written back as wire text. Splitting tests push bytes through a
 * Feed, whose buffer keeps an unfinished line between calls, while parsing tests hand one line
 * straight to parse_stratum_line. Expected values are mostly exact debug or display texts, so a
 * change of wording in the codec shows up here as a failure. A decode yields a line, an error or
 * std::monostate, the last meaning that no line is ready yet.
 */
#include "client/stratum/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace drovik::stratum {
namespace {

// Decodes every complete line of `bytes`, then what is left at end of stream.
struct Feed {
  // Codec and buffer live as long as the Feed, so a test can append bytes between calls to next()
  // and carry on in the middle of a line.
  StratumCodec codec;
  ReadBuffer buffer;

  // Gives one result a call, so a test calls it once for each line it expects. With eof set it
  // goes through decode_eof, which also hands out a last line that has no "\n".
  DecodeResult next(bool eof = false) {
    return eof ? codec.decode_eof(buffer) : codec.decode(buffer);
  }
};

// Returns a reference into r, so with a temporary, as in line_of(f.next()).id, it may be used only
// within that same expression.
const StratumLine& line_of(const DecodeResult& r) {
  // ADD_FAILURE records the failure but does not leave the function, so something must still be
  // returned. The static empty line gives the reference a valid target, and its missing id also
  // fails a comparison with an expected id.
  static const StratumLine kNone{};
  if (const auto* e = std::get_if<StratumCodecError>(&r))
    ADD_FAILURE() << "error: " << e->display();
  if (std::holds_alternative<std::monostate>(r)) ADD_FAILURE() << "no line";
  const auto* line = std::get_if<StratumLine>(&r);
  return line ? *line : kNone;
}

// Counterpart of line_of for results that must be errors. It returns a copy, so the error can be
// kept after r is gone. A line and a monostate both count as failures here.
StratumCodecError error_of(const DecodeResult& r) {
  if (const auto* e = std::get_if<StratumCodecError>(&r)) return *e;
  ADD_FAILURE() << "expected an error";
  return {};
}

// Parses one line without the codec's splitting, so the text needs no "\n". If the line decodes
// after all, the failure shows what it was read as, and a default error is returned so that the
// test goes on.
StratumCodecError parse_error(std::string_view text) {
  auto r = parse_stratum_line(text, false);
  if (auto* e = std::get_if<StratumCodecError>(&r)) return *e;
  ADD_FAILURE() << text << " decoded as " << debug_text(std::get<StratumLine>(r));
  return {};
}

// Turns either outcome into text and never fails by itself. The "error: " prefix keeps a refused
// line from matching an expected StratumLine text, and lets a table expect an error text in the
// same column.
std::string debug_of(std::string_view text) {
  auto r = parse_stratum_line(text, false);
  if (auto* e = std::get_if<StratumCodecError>(&r)) return "error: " + e->display();
  return debug_text(std::get<StratumLine>(r));
}

TEST(StratumCodecSplit, LinesAcrossAndWithinReads) {
  Feed f;
  f.buffer.append(R"({"id":1,"res)");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next()));
  // The JSON object is complete here, yet there is still no line: only "\n" ends a line, not a
  // closing brace.
  f.buffer.append(R"(ult":true})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next()));
  f.buffer.append("\r\n{\"id\":2,\"result\":false}\n{\"id\":3,");
  EXPECT_EQ(line_of(f.next()).id, 1u);
  EXPECT_EQ(line_of(f.next()).id, 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next()));
  f.buffer.append("\"result\":null}\n");
  EXPECT_EQ(line_of(f.next()).id, 3u);
  EXPECT_TRUE(f.buffer.empty());
}

TEST(StratumCodecSplit, CarriageReturns) {
  // Must exist before the decoding whose messages are checked below.
  testing::CaptureLogger log;
  Feed f;
  f.buffer.append("{\"id\":1,\"result\":true}\r\r\n");
  EXPECT_EQ(line_of(f.next()).id, 1u);
  // Only one "\r" is dropped; the other is JSON whitespace.
  EXPECT_TRUE(log.contains(log::Level::Debug,
                           "Attempting to parse StratumLine: {\"id\":1,\"result\":true}\\r"));
}

TEST(StratumCodecSplit, EndOfStream) {
  testing::CaptureLogger log;
  Feed f;
  f.buffer.append("{\"id\":1,\"result\":true}\n{\"id\":2,\"result\":true}");
  EXPECT_EQ(line_of(f.next(true)).id, 1u);
  EXPECT_EQ(line_of(f.next(true)).id, 2u);
  // Every line taken after the end of the stream, terminated or not, says so.
  for (const char* raw : {"{\"id\":1,\"result\":true}", "{\"id\":2,\"result\":true}"}) {
    EXPECT_TRUE(log.contains(log::Level::Debug,
                             std::string("Attempting to parse StratumLine (EOF): ") + raw))
        << raw;
  }
  // An empty buffer at end of stream is a plain end, not an error. The same goes for a lone "\r",
  // which is taken out of the buffer without being parsed as an empty line.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next(true)));
  f.buffer.append("\r");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next(true)));
  EXPECT_TRUE(f.buffer.empty());
}

TEST(StratumCodecSplit, InvalidUtf8IsALineSplitErrorAndTheLineIsGone) {
  Feed f;
  // The byte 0xff cannot occur in valid UTF-8. The bad line is removed together with its "\n", so
  // the next call starts cleanly at id 2 instead of meeting the same error again.
  f.buffer.append("{\"id\":1,\"result\":\"\xff\"}\n{\"id\":2,\"result\":true}\n");
  EXPECT_EQ(error_of(f.next()), StratumCodecError::line_split());
  EXPECT_EQ(line_of(f.next()).id, 2u);
}

TEST(StratumCodecBounds, LongLineEndsTheConnection) {
  {
    Feed f;  // no "\n" in sight: refused as soon as the limit is passed
    // Exactly 1048576 bytes without a line end is still only an unfinished line. The "x" makes it
    // 1048577 and is refused without waiting for a "\n". The buffer is emptied as well, so the
    // oversized text does not stay in memory.
    f.buffer.append(std::string(kMaxLineBytes, ' '));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.next()));
    f.buffer.append("x");
    EXPECT_EQ(error_of(f.next()).kind, StratumCodecErrorKind::LineTooLong);
    EXPECT_TRUE(f.buffer.empty());
  }
  {
    Feed f;  // a line of exactly the limit still reads
    const std::string prefix = R"({"id":1,"error":")";
    const std::string suffix = R"("})";
    // The filler makes prefix, filler and suffix add up to exactly kMaxLineBytes: 17 + 1048557 + 2
    // = 1048576. The "\n" comes on top, which shows that the line end does not count towards the
    // limit.
    f.buffer.append(prefix + std::string(kMaxLineBytes - prefix.size() - suffix.size(), 'e') +
                    suffix + "\n");
    EXPECT_EQ(line_of(f.next()).id, 1u);
  }
  {
    Feed f;  // one byte more, its "\n" already there
    // The line end is already in the buffer, so the length itself must be checked, not just the
    // absence of a "\n". The valid line behind it must not be returned in place of the error.
    f.buffer.append(std::string(kMaxLineBytes + 1, ' ') + "\n{\"id\":1,\"result\":true}\n");
    EXPECT_EQ(error_of(f.next()).display(), "Line too long: no line end within 1048576 bytes");
  }
  {
    Feed f;  // at end of stream as well
    f.buffer.append(std::string(kMaxLineBytes + 1, ' '));
    EXPECT_EQ(error_of(f.next(true)).kind, StratumCodecErrorKind::LineTooLong);
  }
}

TEST(StratumCodecBounds, DeepNestingIsAParseError) {
  // The text before the brackets is 17 bytes, so the 64th "[" stands at column 17 + 64 = 81, where
  // the error is reported. The outer object counts as a level too: with 63 brackets the depth is
  // 64 and is accepted, with 64 brackets it is 65.
  const std::string deep =
      "{\"id\":1,\"result\":" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_EQ(parse_error(deep).display(),
            "JSON parse error: recursion limit exceeded at line 1 column 81");
  const std::string ok =
      "{\"id\":1,\"result\":" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_EQ(parse_error(ok).kind,
            StratumCodecErrorKind::JsonParseError);  // fits no result shape, but parses
  // Both errors have the same kind, so only the text tells them apart. This wording comes from
  // matching a parsed value to a line shape, which shows that the depth limit was not what refused
  // it.
  EXPECT_NE(parse_error(ok).text.find("Failed to parse StratumLine"), std::string::npos);
}

// A line just under the length limit made of tiny values would cost far more
// memory decoded than its text; it ends the connection like deep nesting.
TEST(StratumCodecBounds, ManyValuesAreAParseError) {
  // The text starts at 64 bytes and grows by 2 a step, so it takes over half a million zeros to
  // come near the limit. The loop stops 8 bytes short, leaving room for the closing "]]}", so the
  // line is refused for its number of values and not for its length.
  std::string notify = R"({"id":null,"method":"mining.notify","params":["j",[1,2,3,4],5,[0)";
  while (notify.size() < kMaxLineBytes - 8) notify += ",0";
  notify += "]]}";
  const auto e = parse_error(notify);
  EXPECT_EQ(e.kind, StratumCodecErrorKind::JsonParseError);
  EXPECT_TRUE(e.display().starts_with("JSON parse error: value limit exceeded at line 1 column "))
      << e.display();
}

// An error member that is not null decides the payload, even when a result or a method stands
// beside it, as the last row shows with mining.ping. A null error leaves the result to be read.
// Such lines are read leniently: an unfit id or a jsonrpc that is not a string becomes None
// instead of refusing the line.
TEST(StratumCodecParse, ErrorLines) {
  struct Case {
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {R"({"id":7,"result":null,"error":{"code":21,"message":"x"}})",
       R"(StratumLine { id: Some(7), payload: StratumError { error: StratumError(JobNotFound, "x", None) }, jsonrpc: None })"},
      {R"({"id":7,"result":true,"error":null})",
       "StratumLine { id: Some(7), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }"},
      // An id that does not fit 32 bits is no id on an error line.
      {R"({"id":4294967297,"error":"x"})",
       R"(StratumLine { id: None, payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: None })"},
      {R"({"id":4294967295,"error":"x","jsonrpc":"2.0"})",
       R"(StratumLine { id: Some(4294967295), payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: Some("2.0") })"},
      {R"({"id":"7","error":"x"})",
       R"(StratumLine { id: None, payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: None })"},
      {R"({"id":-7,"error":"x","jsonrpc":2})",
       R"(StratumLine { id: None, payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: None })"},
      {R"({"id":7.5,"error":"x","method":"mining.ping"})",
       R"(StratumLine { id: None, payload: StratumError { error: StratumError(Unknown, "x", None) }, jsonrpc: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_of(c.text), c.debug) << c.text;
}

// A pool's requests of known methods carry ids of its own kind: any string or
// number is read as no id and the request is handled; other ids end the
// session. No answer is charged to a request it was not sent for.
TEST(StratumCodecParse, KnownMethodsWithIdsOfAnyType) {
  struct Method {
    const char* members;  // the line without its id
    const char* payload;  // the decoded payload's debug text
  };
  // The members are kept without an id so that each method can be combined with each id below,
  // giving 5 x 16 = 80 lines.
  const Method methods[] = {
      {R"("method":"mining.set_difficulty","params":[2])",
       "StratumCommand(MiningSetDifficulty((2.0,)))"},
      {R"("method":"mining.notify","params":["j1",[1,2,3,4],5])",
       R"(StratumCommand(MiningNotify(MiningNotifyShort(("j1", [1, 2, 3, 4], 5)))))"},
      {R"("method":"mining.set_extranonce","params":["ab",4])",
       R"(StratumCommand(SetExtranonce(SetExtranoncePlain(("ab", 4)))))"},
      {R"("method":"mining.ping")", "StratumCommand(MiningPing(None))"},
      {R"("method":"pearl.challenge","params":["00",20])",
       R"(StratumCommand(PearlChallenge(PearlChallengeParams { seed: "00", difficulty: 20 })))"},
  };
  struct Id {
    const char* text;
    const char* read;  // the line's id, or nullptr: the line is refused
  };
  // 4294967295 is 2^32 - 1, the largest id that is kept. 4294967297 is 2^32 + 1 and would turn
  // into 1 if it were cut to 32 bits, which could match a request of this client. 7.0 and 1e3 are
  // whole in value but written as floats, so they are read as no id.
  const Id ids[] = {
      {"7", "Some(7)"},        {"4294967295", "Some(4294967295)"},
      {"null", "None"},        {R"("s1")", "None"},
      {R"("7")", "None"},      {R"("")", "None"},
      {"1.5", "None"},         {"7.0", "None"},
      {"-1", "None"},          {"99999999999", "None"},
      {"4294967297", "None"},  // not 1
      {"1e3", "None"},         {"18446744073709551616", "None"},
      {"true", nullptr},       {"[1]", nullptr},
      {R"({"a":1})", nullptr},
  };
  for (const auto& method : methods) {
    for (const auto& id : ids) {
      const std::string line = std::string(R"({"id":)") + id.text + "," + method.members + "}";
      SCOPED_TRACE(line);
      if (id.read != nullptr) {
        // The doubled braces are fmt's escape for single ones, so the expected text starts with
        // "StratumLine { id: ".
        EXPECT_EQ(fmt::format("StratumLine {{ id: {}, payload: {}, jsonrpc: None }}", id.read,
                              method.payload),
                  debug_of(line));
      } else if (std::string_view(method.members).find("mining.notify") == std::string::npos) {
        EXPECT_EQ(StratumCodecErrorKind::JsonParseError, parse_error(line).kind);
      } else {
        // A notify is still delivered, as its raw params.
        EXPECT_NE(debug_of(line).find("MiningNotifyGeneric"), std::string::npos) << debug_of(line);
      }
    }
  }
  // Answers: only an id that this client can have sent is kept.
  const std::pair<const char*, const char*> answers[] = {
      {R"({"id":"s1","result":true})",
       "StratumLine { id: None, payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }"},
      {R"({"id":4294967297,"result":true})",
       "StratumLine { id: None, payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }"},
      {R"({"id":1,"result":true})",
       "StratumLine { id: Some(1), payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: "
       "None }"},
      {R"({"id":true,"result":true})",
       "error: JSON parse error: Failed to parse StratumLine: invalid type: boolean `true`, "
       "expected u32 at line 1 column 10. Raw JSON: {\"id\":true,\"result\":true}"},
  };
  // For an answer, an unusable string or number gives a line without an id, while a boolean
  // refuses the line. In that error, column 10 is the last character of true: {"id":true is 10
  // characters long.
  for (const auto& [line, debug] : answers) EXPECT_EQ(debug, debug_of(line)) << line;
}

TEST(StratumCodecParse, HeaderHashRule) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: the rule does not apply
  };
  // The rule covers mining.notify when the second param is an array and a third param follows;
  // that array must then hold exactly four unsigned integers. With only two params, with a string
  // in second place or with another method it stays out of the way. The message prints the array
  // as parsed, with object keys sorted, so {"b":1,"a":2} appears as {"a":2,"b":1}.
  const Case cases[] = {
      {R"({"method":"mining.notify","params":["j",[1,2,3],5]})",
       "Invalid header_hash: Expected array of 4 u64 values, got [1,2,3]"},
      {R"({"method":"mining.notify","params":["j",[1,2,3,-4],5]})",
       "Invalid header_hash: Expected array of 4 u64 values, got [1,2,3,-4]"},
      {R"({"method":"mining.notify","params":["j",[1.5,2,3,4],5]})",
       "Invalid header_hash: Expected array of 4 u64 values, got [1.5,2,3,4]"},
      {R"({"method":"mining.notify","params":["j",[1,2,3,{"b":1,"a":2}],5,6]})",
       R"(Invalid header_hash: Expected array of 4 u64 values, got [1,2,3,{"a":2,"b":1}])"},
      {R"({"method":"mining.notify","params":["j",[1,2,3,4],5]})", nullptr},
      {R"({"method":"mining.notify","params":["j",[1,2,3]]})", nullptr},
      {R"({"method":"mining.notify","params":["j","x",5]})", nullptr},
      {R"({"method":"mining.submit","params":["j",[1],5]})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_stratum_line(c.text, false);
    if (c.error == nullptr) {
      // These lines may decode or fail for some other reason; the test only requires that the
      // header hash rule is not what refused them.
      if (auto* e = std::get_if<StratumCodecError>(&r)) {
        EXPECT_NE(e->kind, StratumCodecErrorKind::InvalidHeaderHash) << c.text;
      }
      continue;
    }
    // An ASSERT rather than an EXPECT, because std::get below would throw on a result that holds
    // no error.
    ASSERT_TRUE(std::holds_alternative<StratumCodecError>(r)) << c.text;
    EXPECT_EQ(std::get<StratumCodecError>(r).display(), c.error);
    EXPECT_EQ(std::get<StratumCodecError>(r).kind, StratumCodecErrorKind::InvalidHeaderHash);
  }
}

// A notify that fits no typed form keeps its params as a raw JSON value. Here the hash has three
// numbers, but with only two params the header hash rule does not apply. The second line shows
// that id and jsonrpc survive this path too.
TEST(StratumCodecParse, GenericNotify) {
  EXPECT_EQ(
      debug_of(R"({"id":null,"method":"mining.notify","params":["j",[1,2,3]]})"),
      R"(StratumLine { id: None, payload: StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String("j"), Array [Number(1), Number(2), Number(3)]]))), jsonrpc: None })");
  // Without params the full read fails; the notify is still delivered.
  EXPECT_EQ(
      debug_of(R"({"id":5,"method":"mining.notify","jsonrpc":"2.0"})"),
      R"(StratumLine { id: Some(5), payload: StratumCommand(MiningNotify(MiningNotifyGeneric(Null))), jsonrpc: Some("2.0") })");
}

// A notification whose method no dialect knows is delivered for the
// session to skip; answers and malformed lines are refused as before.
TEST(StratumCodecParse, UnknownNotifications) {
  struct Case {
    const char* line;
    const char* debug;  // nullptr: refused
  };
  // Method names are compared with case, so "Mining.Notify" is unknown and not a notify. The last
  // row marks the border: a known method with unreadable params is an error and must not be passed
  // off as an unknown notification.
  const Case cases[] = {
      {R"({"id":null,"method":"client.show_message","params":["hi"]})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "client.show_message" }, jsonrpc: None })"},
      {R"({"method":"client.reconnect","params":["h",3333,0],"jsonrpc":"2.0"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "client.reconnect" }, jsonrpc: Some("2.0") })"},
      {R"({"params":[],"method":"Mining.Notify"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "Mining.Notify" }, jsonrpc: None })"},
      {R"({"id":null,"method":"client.show_message","jsonrpc":2})", nullptr},
      {R"({"id":null,"method":"a","method":"b"})", nullptr},
      {R"({"id":null,"method":5,"params":[]})", nullptr},
      {R"({"id":null,"method":"client.x","error":null})", nullptr},
      {R"({"id":null,"method":"mining.set_difficulty","params":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    if (c.debug == nullptr) {
      EXPECT_EQ(StratumCodecErrorKind::JsonParseError, parse_error(c.line).kind) << c.line;
    } else {
      EXPECT_EQ(c.debug, debug_of(c.line));
    }
  }
  // The payload's debug text shows only the method, so encoding is used to look at the params: the
  // pool's ["hi"] comes out as null.
  auto parsed = parse_stratum_line(cases[0].line, false);
  ASSERT_TRUE(std::holds_alternative<StratumLine>(parsed));
  EXPECT_EQ(R"({"id":null,"method":"client.show_message","params":null})",
            *encode_line_text(std::get<StratumLine>(parsed)));
}

// A request (an id) of a method no dialect knows is delivered for the
// session to answer "Method not found" with the same id: plain stratum's
// form, or JSON-RPC 2.0's when the request says "2.0". An id that cannot be
// echoed makes it a notification; malformed lines are still refused.
TEST(StratumCodecParse, UnknownRequestsAndTheirAnswers) {
  // The longest string id that is still echoed. The table uses it as it is and once more with one
  // "i" added, which turns the request into a notification.
  const std::string id64(kMaxEchoedIdBytes, 'i');
  struct Case {
    // These are std::string because some rows are built around id64 at run time. Empty strings
    // mark the special cases, in place of the nullptr used in the other tables.
    std::string line;
    std::string debug;   // empty: refused
    std::string answer;  // empty: no request
  };
  // The pool's id sits inside UnknownRequest as a JSON value, while the line's own id stays None.
  // This lets strings, negative numbers and 18446744073709551615 (2^64 - 1) go back exactly as
  // they came. Only the exact version "2.0" selects the JSON-RPC form; "1.0" gets the plain one.
  const Case cases[] = {
      {R"({"id":4,"method":"client.get_version","params":[]})",
       R"(StratumLine { id: None, payload: UnknownRequest { method: "client.get_version", id: Number(4) }, jsonrpc: None })",
       R"({"id":4,"result":null,"error":[-32601,"Method not found",null]})"},
      {R"({"jsonrpc":"2.0","id":"a7","method":"client.get_version"})",
       R"(StratumLine { id: None, payload: UnknownRequest { method: "client.get_version", id: String("a7") }, jsonrpc: Some("2.0") })",
       R"({"id":"a7","error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})"},
      {R"({"id":-3,"method":"client.reconnect","params":["h",1],"jsonrpc":"1.0"})",
       R"(StratumLine { id: None, payload: UnknownRequest { method: "client.reconnect", id: Number(-3) }, jsonrpc: Some("1.0") })",
       R"({"id":-3,"result":null,"error":[-32601,"Method not found",null]})"},
      {R"({"id":18446744073709551615,"method":"client.show_message","params":["hi"]})",
       R"(StratumLine { id: None, payload: UnknownRequest { method: "client.show_message", id: Number(18446744073709551615) }, jsonrpc: None })",
       R"({"id":18446744073709551615,"result":null,"error":[-32601,"Method not found",null]})"},
      {R"({"id":")" + id64 + R"(","method":"x"})",
       R"(StratumLine { id: None, payload: UnknownRequest { method: "x", id: String(")" + id64 +
           R"(") }, jsonrpc: None })",
       R"({"id":")" + id64 + R"(","result":null,"error":[-32601,"Method not found",null]})"},
      // Ids not worth echoing: no answer, as for a notification.
      {R"({"id":")" + id64 + R"(i","method":"x"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "x" }, jsonrpc: None })",
       ""},
      {R"({"id":1.5,"method":"x"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "x" }, jsonrpc: None })",
       ""},
      {R"({"id":[1],"method":"x"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "x" }, jsonrpc: None })",
       ""},
      {R"({"id":{"a":1},"method":"x"})",
       R"(StratumLine { id: None, payload: UnknownNotification { method: "x" }, jsonrpc: None })",
       ""},
      // Known methods with an id are read as those methods.
      {R"({"id":9,"method":"mining.set_difficulty","params":[2]})",
       R"(StratumLine { id: Some(9), payload: StratumCommand(MiningSetDifficulty((2.0,))), jsonrpc: None })",
       ""},
      {R"({"id":9,"method":"mining.ping"})",
       R"(StratumLine { id: Some(9), payload: StratumCommand(MiningPing(None)), jsonrpc: None })",
       ""},
      // Malformed: refused, the session ends.
      {R"({"id":4,"params":[]})", "", ""},
      {R"({"id":4,"method":5})", "", ""},
      {R"({"id":4,"method":"client.x","method":"client.y"})", "", ""},
      {R"({"id":4,"method":"client.x","jsonrpc":2})", "", ""},
      {R"({"id":4,"method":"client.x","error":null})", "", ""},
      {R"({"id":4,"method":"mining.set_difficulty","params":"x"})", "", ""},
      {R"([4,"client.get_version"])", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.debug.empty()) {
      EXPECT_EQ(StratumCodecErrorKind::JsonParseError, parse_error(c.line).kind);
      continue;
    }
    EXPECT_EQ(c.debug, debug_of(c.line));
    auto parsed = parse_stratum_line(c.line, false);
    ASSERT_TRUE(std::holds_alternative<StratumLine>(parsed));
    // line and request both point into parsed, which has to stay alive until the answer has been
    // built.
    const auto& line = std::get<StratumLine>(parsed);
    const auto* request = line.unknown_request();
    // Checks both directions: a row with an answer must give a request, and a row without one must
    // not, so nothing is sent for notifications and known methods.
    ASSERT_EQ(c.answer.empty(), request == nullptr);
    if (request == nullptr) continue;
    const auto answer = method_not_found(*request, line.jsonrpc);
    EXPECT_EQ(c.answer, *encode_line_text(answer));
    // What the pool reads back is an error answer with its own id.
    auto back = parse_stratum_line(c.answer, false);
    ASSERT_TRUE(std::holds_alternative<StratumLine>(back));
    EXPECT_TRUE(std::get<StratumLine>(back).error() != nullptr);
  }
}

TEST(StratumCodecParse, UnreadableLines) {
  EXPECT_EQ(parse_error("42").display(),
            "JSON parse error: Failed to parse StratumLine: invalid type: integer `42`, expected "
            "struct StratumLine "
            "at line 1 column 2. Raw JSON: 42");
  // The column is the end of the value, not its start: [1,2] has 5 characters and the 42 above has
  // 2.
  EXPECT_EQ(parse_error("[1,2]").display(),
            "JSON parse error: Failed to parse StratumLine: invalid type: sequence, expected "
            "struct StratumLine "
            "at line 1 column 5. Raw JSON: [1,2]");
  // An empty line already fails in the JSON reader, before any shape is tried, so its text lacks
  // the "Failed to parse" part.
  const auto empty = parse_error("");
  EXPECT_EQ(empty.kind, StratumCodecErrorKind::JsonParseError);
  EXPECT_TRUE(empty.text.ends_with(" at line 1 column 0")) << empty.text;
  EXPECT_EQ(empty.text.find("Failed to parse"), std::string::npos);
}

TEST(StratumCodecSafety, RawPoolTextInErrorsIsEscapedAndCut) {
  // Whitespace inside the JSON is raw pool text too.
  const std::string raw = "{\"id\":1,\t\"pad\":\"" + std::string(5000, 'p') + "\"}\r";
  // The line is valid JSON but fits no payload, so the error quotes it. The tab must appear as a
  // backslash and a "t", and the 5000 letters must be cut so that the whole text stays below 1000
  // bytes. Otherwise a pool could put control characters or very long text into the log.
  const auto e = parse_error(raw);
  EXPECT_EQ(e.text.find('\t'), std::string::npos);
  EXPECT_NE(e.text.find("Raw JSON: {\"id\":1,\\t\"pad\""), std::string::npos) << e.text;
  EXPECT_LT(e.text.size(), 1000u);
  // A raw control character inside a string is a reader error; its text is escaped as well.
  const auto control = parse_error("{\"id\":1,\"x\":\"\x1b[2J\"}");
  EXPECT_EQ(control.text.find('\x1b'), std::string::npos) << control.text;
}

TEST(StratumCodecSafety, SetDifficultyIsDecodedAsSent) {
  // Whether a difficulty is usable is the session's call; the codec only decodes.
  struct Case {
    const char* value;
    const char* debug;
  };
  // Zero and negative values must pass through unchanged, and an integer such as 0 is read as the
  // double 0.0.
  for (const Case& c :
       {Case{"0", "0.0"}, Case{"-1", "-1.0"}, Case{"-0.5", "-0.5"}, Case{"0.0", "0.0"}}) {
    const std::string text =
        std::string(R"({"id":null,"method":"mining.set_difficulty","params":[)") + c.value + "]}";
    EXPECT_EQ(debug_of(text),
              std::string("StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((") +
                  c.debug + ",))), jsonrpc: None }")
        << c.value;
  }
  // Beyond the range of a double it is not a number at all.
  EXPECT_EQ(parse_error(R"({"id":null,"method":"mining.set_difficulty","params":[1e400]})").kind,
            StratumCodecErrorKind::JsonParseError);
  // Beyond the 32-bit float range is fine: the difficulty is a 64-bit float.
  EXPECT_EQ(debug_of(R"({"id":null,"method":"mining.set_difficulty","params":[1e39]})"),
            "StratumLine { id: None, payload: StratumCommand(MiningSetDifficulty((1e39,))), "
            "jsonrpc: None }");
}

TEST(StratumCodecEncode, WireText) {
  StratumCodec codec;
  std::string out;
  // encode returns an error or nothing, so false means success. It appends to out, which is why
  // both lines end up there in order, each with its "\n". A missing id is written as null, whereas
  // a missing jsonrpc is left out.
  EXPECT_FALSE(
      codec.encode(StratumLine{std::nullopt, StratumCommand{MiningPong{}}, std::nullopt}, out));
  EXPECT_FALSE(
      codec.encode(StratumLine{3, ResultPayload{PlainResult{false}}, std::string("2.0")}, out));
  EXPECT_EQ(out,
            "{\"id\":null,\"method\":\"mining.pong\",\"params\":null}\n"
            "{\"id\":3,\"result\":false,\"jsonrpc\":\"2.0\"}\n");
}

TEST(StratumCodecEncode, WriterFailureAppendsNothing) {
  StratumCodec codec;
  std::string out = "kept";
  // The byte 0xff in the second field cannot be written as JSON text. The failure must come before
  // out is touched, because half a line left there would run into the next one. It is reported as
  // JsonParseError although it arises while writing.
  const auto e = codec.encode(
      StratumLine{1, StratumCommand{MiningSubmit{MiningSubmitShort{{"w", "\xff", "n"}}}}, {}}, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, StratumCodecErrorKind::JsonParseError);
  EXPECT_NE(e->display().find("invalid UTF-8"), std::string::npos) << e->display();
  EXPECT_EQ(out, "kept");
}

TEST(StratumCodecEncode, AuthorizePasswordNeverLogged) {
  testing::CaptureLogger log;
  StratumCodec codec;
  std::string out;
  // The same line is checked in three places: the wire text must contain the password, while the
  // log messages and the debug text must not.
  StratumLine line{2, StratumCommand{Authorize{AuthorizePositional{{"wallet.rig", "s3cret"}}}},
                   std::nullopt};
  ASSERT_FALSE(codec.encode(line, out));
  EXPECT_NE(out.find("s3cret"), std::string::npos);  // the pool gets it
  bool logged = false;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.message.find("s3cret"), std::string::npos) << l.message;
    logged = logged || l.message.find("Encoding StratumLine: ") != std::string::npos;
  }
  // Without this the loop above would also pass if nothing had been logged at all.
  EXPECT_TRUE(logged);
  EXPECT_EQ(debug_text(line).find("s3cret"), std::string::npos);
}

TEST(StratumCodecError, Texts) {
  struct Case {
    StratumCodecError error;
    const char* display;
    const char* debug;
  };
  // The display text is for reading, the debug text names the kind. Only JsonParseError and
  // InvalidHeaderHash carry a text of their own, which the debug form puts in quotes. The limit in
  // the LineTooLong text is written out, so changing kMaxLineBytes means looking at this row and
  // at the bounds test as well.
  const Case cases[] = {
      {StratumCodecError::json_parse("bad"), "JSON parse error: bad", R"(JsonParseError("bad"))"},
      {{StratumCodecErrorKind::JsonEncodeError, {}}, "JSON encode error", "JsonEncodeError"},
      {StratumCodecError::line_split(), "Line split error", "LineSplitError"},
      {{StratumCodecErrorKind::LineEncodeError, {}}, "Line encode error", "LineEncodeError"},
      {StratumCodecError::io(), "IO error", "Io(())"},
      {StratumCodecError::invalid_header_hash("h"), "Invalid header_hash: h",
       R"(InvalidHeaderHash("h"))"},
      {StratumCodecError::line_too_long(), "Line too long: no line end within 1048576 bytes",
       "LineTooLong"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace drovik::stratum
