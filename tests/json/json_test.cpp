/*
 * Holds the JSON parser and its writers to exact results: a text is parsed into a node tree, which
 * the tests read directly or write out again as sorted, compact or debug text. parse_json gives
 * either a node or an error whose message ends in a position, and the ASSERT lines stop a test
 * before it reads the wrong one. Expected offsets and columns follow from the literals byte by
 * byte, so a changed text needs them counted again.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace drovik::json {
namespace {

TEST(StratumJson, KeepsRepeatedMembersOrderAndNumberKinds) {
  auto node = parse_json(R"( {"b":1,"a":-2,"b":7.0,"c":18446744073709551615} )");
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_EQ(node->children.size(), 4u);
  EXPECT_EQ(node->children[0].key, "b");
  EXPECT_EQ(node->children[0].kind, JsonKind::Unsigned);
  EXPECT_EQ(node->children[1].kind, JsonKind::Integer);
  EXPECT_EQ(node->children[2].kind, JsonKind::Float);
  EXPECT_EQ(node->children[3].as_u64(), UINT64_MAX);
  EXPECT_EQ(node->member("b")->real, 7.0);  // a plain object keeps the last
  // Sorting puts a first. The plain value below leaves b at the place of its first occurrence but
  // with its last value, so 7.0 comes before -2.
  EXPECT_EQ(sorted_compact_json(*node), R"({"a":-2,"b":7.0,"c":18446744073709551615})");
  EXPECT_EQ(compact_json(to_json_value(*node)), R"({"b":7.0,"a":-2,"c":18446744073709551615})");
}

TEST(StratumJson, ValueEndsAreOffsetsJustPastEachValue) {
  const std::string text = "{\"id\":\"7\",\n\"n\":12,\"t\":true}";
  auto node = parse_json(text);
  ASSERT_TRUE(node);
  // The brace is byte 0 and the quoted key fills bytes 1 to 4, so the key ends at 5; the colon and
  // the three bytes of the value bring its end to 9.
  EXPECT_EQ(node->children[0].end, 9u);
  EXPECT_EQ(node->children[0].key_end, 5u);
  EXPECT_EQ(node->children[1].end, 17u);
  EXPECT_EQ(node->children[2].end, 26u);
  EXPECT_EQ(node->end, text.size());
  // The newline is byte 10, so 6 of the 17 bytes before the offset are on the second line.
  EXPECT_EQ(with_position("x", text, 17), "x at line 2 column 6");
  auto bare = parse_json("12");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->end, 2u);
}

TEST(StratumJson, ParseErrorsCarryPosition) {
  struct Case {
    const char* text;
    const char* suffix;
  };
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {"{\"a\":1} x", " at line 1 column 9"},
      {"{\"a\":\n tru}", " at line 2 column 5"},
      {"[1e400]", " at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto node = parse_json(c.text);
    ASSERT_FALSE(node) << c.text;
    const std::string& m = node.error().message;
    EXPECT_TRUE(m.ends_with(c.suffix)) << c.text << " -> " << m;
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
  EXPECT_EQ(parse_json("[1e400]").error().message,
            "number overflow parsing '1e400' at line 1 column 6");
}

// An error after a long run (whitespace, a long string) tells the end of
// what was read, where the error is; a bound passed before it still wins.
TEST(StratumJson, AnErrorAfterALongRunTellsItsEnd) {
  const std::string cut = "\xE2\x80\xA6";
  // In the first case the column is 1 + 300000 + 1, and the quote keeps the last 16 characters: 15
  // spaces and the x.
  const std::string spaces(300'000, ' ');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[" + spaces + "x", "syntax error while parsing value - invalid literal; last read: '" +
                               cut + std::string(15, ' ') + "x' at line 1 column 300002"},
      {"1" + spaces + "x", "syntax error while parsing value - invalid literal; last read: '" +
                               cut + std::string(15, ' ') +
                               "x'; expected end of input at line 1 column 300002"},
      {"[\"" + spaces + "\",\n\x01]",
       "syntax error while parsing value - invalid literal; last read: '" + cut +
           std::string(12, ' ') + "\",<U+000A><U+0001>' at line 2 column 1"},
      {std::string(100, '[') + spaces + "x", "recursion limit exceeded at line 1 column 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const auto node = parse_json(c.text);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message, c.error);
  }
}

TEST(StratumJson, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  // The error is told at the bracket that opens one level too many, so the literal column 65 holds
  // only while the limit is 64.
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 65");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(200000, '[')));
}

TEST(StratumJson, ValueCountIsBounded) {
  const auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  EXPECT_TRUE(parse_json(zeros(kMaxJsonValues - 1)));  // the array itself is a value too
  auto many = parse_json(zeros(kMaxJsonValues));
  ASSERT_FALSE(many);
  // The n-th zero stands at column 2n and is value n + 1, as the array counts first. The column
  // expected is that of the bracket right after the zero that went over.
  EXPECT_EQ(many.error().message,
            fmt::format("value limit exceeded at line 1 column {}", 2 * kMaxJsonValues + 1));
  // Containers count as well.
  std::string arrays = "[";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) arrays += i == 0 ? "[]" : ",[]";
  arrays += "]";
  EXPECT_FALSE(parse_json(arrays));
}

TEST(StratumJson, FloatTexts) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{2, "2.0"},
                        {0.5, "0.5"},
                        {16, "16.0"},
                        {0.1, "0.1"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},
                        {1.5e-7, "1.5e-7"},
                        {0.00001, "0.00001"},
                        {-3.25, "-3.25"},
                        {0, "0.0"},
                        {123456.789, "123456.789"}};
  // Whole numbers keep a ".0", without which they would read back as integers. The exponent form
  // starts at 1e16 on the large side, while 0.00001 is still written out on the small side.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(StratumJson, DebugTexts) {
  auto node = parse_json(R"([null,true,1,-1,1.5,"a\nb",{"k":[]}])");
  ASSERT_TRUE(node);
  EXPECT_EQ(
      json_debug(to_json_value(*node)),
      R"(Array [Null, Bool(true), Number(1), Number(-1), Number(1.5), String("a\nb"), Object {"k": Array []}])");
  // Two quotes, 512 kept characters and 3 more bytes give 517, where the uncut text would take
  // 602.
  EXPECT_EQ(debug_string(std::string(600, 'x')).size(), 1 + 512 + 1 + 3);
}

}  // namespace
}  // namespace drovik::json
