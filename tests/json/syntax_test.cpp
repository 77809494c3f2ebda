#include "json/syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/sax_parse.h"
#include "support/json_library.h"

namespace drovik::json {
namespace {

// The check says what the library says: the verdict, and of an error its
// whole text, its quote and how far the text had been read.
void expect_agreement(const std::string& text) {
  for (const InvalidUtf8 invalid : {InvalidUtf8::Refuse, InvalidUtf8::Replace}) {
    SCOPED_TRACE(invalid == InvalidUtf8::Refuse ? "refusing invalid UTF-8" : "replacing it");
    bool consistent = false;
    const testing::LibraryVerdict library = testing::library_verdict(text, invalid, &consistent);
    ASSERT_TRUE(consistent);
    const JsonSyntax checked = check_json_syntax(text, invalid);
    ASSERT_EQ(checked.valid, library.valid) << library.what;
    if (library.valid) continue;
    EXPECT_EQ(checked.what(), library.what);
    EXPECT_EQ(checked.last_read, library.last_read);
    EXPECT_EQ(checked.read, library.read);
  }
}

TEST(JsonSyntax, AgreesWithTheLibraryOnEachRuleOfItsReader) {
  const std::vector<std::string> texts = {
      // Whole values and whitespace, a byte-order mark, NUL as the end.
      "",
      " ",
      "\t\r\n",
      "0",
      " 1 ",
      "true",
      "false",
      "null",
      "[]",
      "{}",
      "[1,2]",
      R"({"a":[true,{"b":null}],"c":"d"})",
      "\xEF\xBB\xBF[]",
      "\xEF\xBB[]",
      "\xEF[]",
      "[] \xEF",
      std::string("1\0x", 3),
      std::string("\0", 1),
      std::string("[\0]", 3),
      "\xFF",
      "[\xC3\xA9]",
      // Literals cut short or wrong.
      "t",
      "tru",
      "trux",
      "fals",
      "nul",
      "nulll",
      "[nul]",
      "True",
      // Strings: escapes, surrogates, control bytes, UTF-8.
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\uD83D\uDE00")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\uD83D")",
      R"("\uD83Dx")",
      R"("\uD83D\u0041")",
      R"("\uD83D\uDE0")",
      R"("\uDE00")",
      R"("\x")",
      "\"abc",
      "\"a\x01\"",
      std::string("\"a\0\"", 4),
      "\"a\nb\"",
      "\"\x7F\"",
      "\"\xC2\x80\"",
      "\"\xC1\xBF\"",
      "\"\xDF\xBF\"",
      "\"\xE0\xA0\x80\"",
      "\"\xE0\x9F\x80\"",
      "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xEF\xBF\xBF\"",
      "\"\xF0\x90\x80\x80\"",
      "\"\xF0\x8F\x80\x80\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\"",
      "\"\xE2\x82\"",
      "\"\xE2\x82",
      "\"\xC3",
      "\"\x80\"",
      // Numbers: each state of the reader, and where a double ends.
      "-",
      "-x",
      "-0",
      "-01",
      "01",
      "1.",
      "1.x",
      "1.5",
      "1e",
      "1e+",
      "1e-x",
      "1E5",
      "1.5e-3",
      "0.0e0",
      "[0-1]",
      "[1.2.3]",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "0e999999",
      "0.0001e312",
      "0.001e311",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "17976931348623157e292",
      "1e99999999999999999999",
      "1e-99999999999999999999",
      std::string(309, '1'),
      std::string(308, '9'),
      "[1e400]",
      "{\"a\":1e400}",
      "{1e400:1}",
      // The grammar: every place a token is expected.
      "[",
      "[1",
      "[1,",
      "[1,]",
      "[1 2]",
      "[,]",
      "]",
      "}",
      ":",
      ",",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,2:3}",
      "{\"a\":1,\"b\" 3}",
      "[1] [2]",
      "1 2",
      "{} x",
      "[]]",
      "[}",
      "{]",
      "[[[[[]]]]]",
      "[[[[[]]]]",
      "\n\n  [1,\n\n  x]",
      "{\"a\":\n tru}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_agreement(text);
  }
}

// Random edits of valid texts reach the corners a table misses.
TEST(JsonSyntax, AgreesWithTheLibraryOnRandomEdits) {
  const std::vector<std::string> seeds = {
      R"({"id":1,"result":{"a":[1,-2.5e3,true,false,null,"x\u00e9\n"],"b":{}}})",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\",0,-0.0,1E+2,{\"k\":[[]]}]\n",
      "\xEF\xBB\xBF{\"\\uD83D\\uDE00\":\"\\\\\\\"/\"}",
  };
  const std::string alphabet =
      std::string("{}[]:,\"\\/ \t\r\n0123456789-+.eEtrufalsn") +
      std::string("\0\x01\x7F\x80\xBF\xC2\xDF\xE0\xED\xEF\xF0\xF4\xFF", 13);
  std::mt19937 random(20260417);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_agreement(text);
    if (HasFailure()) return;
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A quote longer than the bound is cut to its last characters and says
// where the text may end for the library to quote no more than the bound.
TEST(JsonSyntax, ALongQuoteIsCutToItsEnd) {
  const std::string cut = "\xE2\x80\xA6";
  const struct {
    std::string text;
    std::string message;
    std::size_t cut;
  } cases[] = {
      {"[" + std::string(200'000, '\n') + "x",
       "syntax error while parsing value - invalid literal; last read: '" + cut +
           repeat("<U+000A>", 15) + "x'",
       kMaxJsonQuote},
      {"[\"" + std::string(100'000, 'a') + "\"" + std::string(100'000, ' ') + "x]",
       "syntax error while parsing array - invalid literal; last read: '" + cut +
           std::string(15, ' ') + "x'; expected ']'",
       1 + kMaxJsonQuote},
      {"[" + std::string(100'000, '9') + "e9]",
       "number overflow parsing '" + cut + std::string(14, '9') + "e9'", 1 + kMaxJsonQuote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const JsonSyntax checked = check_json_syntax(c.text);
    ASSERT_FALSE(checked.valid);
    EXPECT_GT(checked.quoted, kMaxJsonQuote);
    EXPECT_EQ(checked.cut, c.cut);
    EXPECT_EQ(checked.message, c.message);
  }
}

// Every event a handler hears, with how far the text had been read.
class EventLog final : public nlohmann::json_sax<nlohmann::json> {
 public:
  EventLog(const char* const* mark, const char* begin) : mark_(mark), begin_(begin) {}
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(std::to_string(v) + "u"); }
  bool number_float(number_float_t, const string_t& s) override { return add("f" + s); }
  bool string(string_t& v) override { return add("\"" + v + "\""); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& v) override { return add("key " + v); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t at, const std::string& last_read,
                   const nlohmann::detail::exception& ex) override {
    last_read_size = last_read.size();
    add("error " + std::to_string(at) + " " + ex.what());
    return false;
  }
  std::vector<std::string> events;
  std::size_t last_read_size = 0;

 private:
  bool add(std::string event) {
    events.push_back(std::to_string(*mark_ - begin_) + ": " + event);
    return true;
  }
  const char* const* mark_;
  const char* begin_;
};

struct HeardEvents {
  bool ok = false;
  std::vector<std::string> events;
  std::size_t last_read_size = 0;
};

HeardEvents heard_through_check(const std::string& text, InvalidUtf8 invalid) {
  const char* mark = text.data();
  EventLog log(&mark, text.data());
  HeardEvents heard;
  heard.ok = sax_parse_json(text, log, &mark, invalid);
  heard.events = log.events;
  heard.last_read_size = log.last_read_size;
  return heard;
}

HeardEvents heard_from_library(const std::string& text, InvalidUtf8 invalid) {
  const char* mark = text.data();
  EventLog log(&mark, text.data());
  HeardEvents heard;
  heard.ok = testing::library_sax_parse(text, log, &mark, invalid);
  heard.events = log.events;
  heard.last_read_size = log.last_read_size;
  return heard;
}

// Whatever the text, a handler hears what the library's reader tells it,
// in the same order and at the same places. An error that would quote a
// long run is told with the run's end, once the handler heard what the
// library tells before the run grew too long: a string that makes the run
// long is not told.
TEST(SaxParseJson, TellsTheHandlerWhatTheLibraryTells) {
  const std::string feeds(200'000, '\n');
  const struct {
    std::string text;
    std::string long_error;  // the error told instead of the library's
    std::size_t heard = 0;   // of the library's events before its error
  } cases[] = {
      {R"({"a":[1,-2,3.5,"\u00e9",true,false,null],"b":{}})", ""},
      {"[1,2,\"a\xFF\"]", ""},
      {"[1,2 x]", ""},
      {"{\"a\":1e400}", ""},
      {"[true,false" + feeds + "x",
       "200012: error 200012 [json.exception.parse_error.101] parse error at line 200001, column "
       "1: syntax error while parsing array - invalid literal; last read: '\xE2\x80\xA6" +
           repeat("<U+000A>", 15) + "x'; expected ']'",
       3},
      {"[\"" + std::string(100'000, 'a') + "\"" + feeds + "}",
       "300004: error 300004 [json.exception.parse_error.101] parse error at line 200001, column "
       "1: syntax error while parsing array - unexpected '}'; expected ']'",
       1},
  };
  for (const auto& c : cases) {
    for (const InvalidUtf8 invalid : {InvalidUtf8::Refuse, InvalidUtf8::Replace}) {
      SCOPED_TRACE(c.text.substr(0, 20));
      const HeardEvents checked = heard_through_check(c.text, invalid);
      HeardEvents library = heard_from_library(c.text, invalid);
      EXPECT_EQ(checked.ok, library.ok);
      if (!c.long_error.empty()) {
        EXPECT_GT(library.last_read_size, kMaxJsonQuote);
        EXPECT_LE(checked.last_read_size, 16u * 8 + 3);
        library.events.resize(c.heard);
        library.events.push_back(c.long_error);
      }
      EXPECT_EQ(checked.events, library.events);
    }
  }
}

}  // namespace
}  // namespace drovik::json
