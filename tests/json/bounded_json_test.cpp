#include "json/bounded_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace drovik::json {
namespace {

using nlohmann::json;

// Within its budget the reader builds what the library's own reader builds:
// number kinds, escapes, a repeated member's last value.
TEST(BoundedJson, BuildsWhatTheLibraryBuilds) {
  for (const std::string text : {
           R"( {"b":1,"a":-2,"b":7.0,"c":18446744073709551615,"d":[true,false,null]} )",
           R"(["\u00e9\ud83d\ude00","\"\\\/\b\f\n\r\t",1e300,-0,0.5,[[],{}]])",
           "\"\xC3\xA9\"",
           "12",
       }) {
    SCOPED_TRACE(text);
    const auto read = parse_bounded_json(text, JsonBudget{});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->dump(), json::parse(text).dump());
  }
}

// Each bound holds at its edge and refuses one past it, naming itself and
// the place; a repeated member is no further item.
TEST(BoundedJson, EachBoundIsRefusedOnePastItsEdge) {
  const JsonBudget budget{.max_depth = 3, .max_values = 6, .max_items = 3, .max_string_bytes = 4};
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"[[[]]]", ""},
      {"[[[[]]]]", "more than 3 levels of nesting at line 1 column 4"},
      {"{\"a\":\n{\"b\":{\"c\":{}}}}", "more than 3 levels of nesting at line 2 column 11"},
      {"[1,2,3]", ""},
      {"[1,2,3,4]", "more than 3 items in one array or object at line 1 column 9"},
      {R"({"a":1,"b":2,"c":3})", ""},
      {R"({"a":1,"b":2,"c":3,"d":4})",
       "more than 3 items in one array or object at line 1 column 22"},
      {R"({"a":1,"a":2,"a":3,"a":4})", ""},
      {"[[1,2],[3]]", ""},
      {"[[1,2],[3,4]]", "more than 6 values at line 1 column 12"},
      {R"("abcd")", ""},
      {R"("\u00e9\u00e9")", ""},
      {R"("abcde")", "a string of more than 4 bytes at line 1 column 7"},
      {R"("\u20ac\u20ac")", "a string of more than 4 bytes at line 1 column 14"},
      {R"({"abcde":1})", "a string of more than 4 bytes at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_bounded_json(c.text, budget);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, json::parse(c.text));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// A byte of no valid UTF-8 sequence is the reader's error, or reads as
// U+FFFD; outside a string it is no JSON either way.
TEST(BoundedJson, InvalidUtf8IsRefusedOrReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    bool valid;
    std::optional<json> replaced;  // none: an error
  } cases[] = {
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", true, json("\xC3\xA9\xF0\x9F\x98\x80")},
      {"\"a\xFF"
       "b\"",
       false, json("a" + fffd + "b")},
      {"\"\xE2\x82\"", false, json(fffd + fffd)},             // cut short
      {"[\"\xC0\xAF\"]", false, json::array({fffd + fffd})},  // overlong
      {"\"\xED\xA0\x80\"", false, json(fffd + fffd + fffd)},  // a surrogate
      {"[1]\xFF", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bounded_json(c.text, JsonBudget{}, InvalidUtf8::Refuse).has_value(), c.valid);
    const auto replaced = parse_bounded_json(c.text, JsonBudget{}, InvalidUtf8::Replace);
    if (c.replaced) {
      ASSERT_TRUE(replaced) << replaced.error().message;
      EXPECT_EQ(*replaced, *c.replaced);
    } else {
      EXPECT_FALSE(replaced);
    }
  }
}

// The reader's own error quotes what it read last, which a peer may make as
// long as it likes: the error stays one short line.
TEST(BoundedJson, AReadersErrorStaysShort) {
  const struct {
    std::string text;
    std::string start;
  } cases[] = {
      {"\"" + std::string(100'000, 'a') + "\x01\"",
       "[json.exception.parse_error.101] parse error at line 1, column 100002: syntax error while "
       "parsing value - invalid string: control character U+0001 (SOH) must be escaped"},
      {"[1] [2]", "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error"},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const auto read = parse_bounded_json(c.text, JsonBudget{});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(c.start)) << read.error().message;
    EXPECT_LE(read.error().message.size(), 1'000u);
  }
}

// A node's answer that ends in a wrong byte after a long run: the error
// tells the end of the run in a few bytes, whichever UTF-8 mode; a bound
// passed before the run is still the error.
TEST(BoundedJson, AnErrorAfterALongRunTellsItsEnd) {
  std::string feeds;
  for (int i = 0; i < 15; ++i) feeds += "<U+000A>";
  const JsonBudget budget{.max_depth = 3};
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[" + std::string(1'000'000, '\n') + "x",
       "[json.exception.parse_error.101] parse error at line 1000001, column 1: syntax error "
       "while parsing value - invalid literal; last read: '\xE2\x80\xA6" +
           feeds + "x'"},
      {"[[[[" + std::string(1'000'000, '\n') + "x",
       "more than 3 levels of nesting at line 1 column 4"},
  };
  for (const auto& c : cases) {
    for (const InvalidUtf8 invalid : {InvalidUtf8::Refuse, InvalidUtf8::Replace}) {
      SCOPED_TRACE(c.text.substr(0, 10));
      const auto read = parse_bounded_json(c.text, budget, invalid);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace drovik::json
