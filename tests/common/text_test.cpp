#include "common/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace drovik {
namespace {

TEST(EscapeControl, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain job 7f", "plain job 7f"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J", "\\x1b[2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays
      {"\xc2\x9b"
       "31m",
       "\\x9b31m"},  // C1 CSI
      {"bad\xff", "bad\\xff"},
      // Bidirectional controls: a pool must not reorder how the line reads.
      {"a\u202Eb", "a\\u{202e}b"},
      {"\u202A\u202B\u202C\u202D", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
      {"\u200E\u200F", "\\u{200e}\\u{200f}"},
      {"\u200D\u2029\u2070", "\\u{200d}\u2029\u2070"},  // neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, escape_control(c.in)) << c.in;
  EXPECT_EQ("abcd\xE2\x80\xA6", escape_control("abcdefgh", 4));
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A character a terminal shows as nothing, between those of a password,
// makes the text read as the password: every default-ignorable code point
// is escaped by both escapers, and the characters on either side of each
// range print as they are.
TEST(EscapeControl, EveryDefaultIgnorableCharacterIsEscaped) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0xAD, 0xAD},     {0x34F, 0x34F},   {0x61C, 0x61C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [first, last] : ranges) {
    for (const char32_t cp : {first, static_cast<char32_t>((first + last) / 2), last}) {
      const std::string escaped = fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
      EXPECT_EQ("ab" + escaped + "cd", escape_control("ab" + utf8(cp) + "cd")) << escaped;
      EXPECT_EQ("\"" + escaped + "\"", debug_quote(utf8(cp))) << escaped;
    }
    for (const char32_t cp : {first - 1, last + 1}) {
      EXPECT_EQ(utf8(cp), escape_control(utf8(cp))) << static_cast<unsigned>(cp);
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"u:p@ss", "dTpwQHNz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, base64(in)) << in;
  EXPECT_EQ("/w==", base64("\xff"));
}

TEST(DebugQuote, EscapesLikeADiagnostic) {
  EXPECT_EQ(R"("say \"hi\" \\ \n")", debug_quote("say \"hi\" \\ \n"));
  EXPECT_EQ(R"("\u{1b}")", debug_quote("\x1b"));
  EXPECT_EQ(R"("a\u{202e}b\u{2069}")", debug_quote("a\u202Eb\u2069"));
}

TEST(DebugQuote, InvisibleCharactersAreShownEscaped) {
  // Soft hyphen, zero-width and direction marks, word joiners, BOM: each
  // would hide or reorder text; the neighbours of each range print as is.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xc2\xad", R"("\u{ad}")"},          {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"\xe2\x80\x8f", R"("\u{200f}")"},    {"\xe2\x80\xa8", R"("\u{2028}")"},
      {"\xe2\x80\xae", R"("\u{202e}")"},    {"\xe2\x81\xa0", R"("\u{2060}")"},
      {"\xe2\x81\xa4", R"("\u{2064}")"},    {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"\xc2\x85", R"("\u{85}")"},          {"\xe2\x80\x8a", "\"\xe2\x80\x8a\""},
      {"\xe2\x80\xaf", "\"\xe2\x80\xaf\""}, {"\xe2\x81\xa5", R"("\u{2065}")"},
      {"\xc2\xae", "\"\xc2\xae\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, debug_quote(c.in)) << c.out;
}

TEST(Utf8, DecodeValidateAndCount) {
  struct Case {
    std::string in;
    std::optional<char32_t> first;
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9x", U'\u00e9', 2},
      {"\xe2\x80\xa6", U'\u2026', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"", std::nullopt, 0},
      {"\xc0\xaf", std::nullopt, 0},          // overlong
      {"\xed\xa0\x80", std::nullopt, 0},      // surrogate
      {"\xe2\x80", std::nullopt, 0},          // cut short
      {"\xf4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const auto decoded = decode_utf8(c.in);
    ASSERT_EQ(c.first.has_value(), decoded.has_value()) << c.in;
    if (decoded) {
      EXPECT_EQ(*c.first, decoded->code_point);
      EXPECT_EQ(c.size, decoded->size);
    }
  }
  EXPECT_TRUE(valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(valid_utf8("caf\xc3"));
  EXPECT_EQ(4u, utf8_length("caf\xc3\xa9"));
  EXPECT_EQ(2u, utf8_length("a\xff"));  // an invalid byte counts as one
}

TEST(Hex, RoundTripAndRefusals) {
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ("00abff", to_hex(bytes, 3));
  unsigned char out[3];
  EXPECT_TRUE(from_hex("00ABff", out, 3));
  EXPECT_EQ(0xab, out[1]);
  EXPECT_FALSE(from_hex("00abf", out, 3));
  EXPECT_FALSE(from_hex("00abfg", out, 3));
}

// The reason names the first fault: an odd length before any character, then
// the first non-digit by byte position; a refused text writes nothing.
TEST(Hex, DecoderGivesTheReason) {
  using Kind = HexFault::Kind;
  struct Case {
    const char* hex;
    std::optional<Kind> kind;
    std::size_t position;
  };
  const Case cases[] = {
      {"", std::nullopt, 0},
      {"0aF9", std::nullopt, 0},
      {"0g1", Kind::OddLength, 0},
      {"0a0g", Kind::InvalidCharacter, 3},
      {"x0g0", Kind::InvalidCharacter, 0},
      {"00 1", Kind::InvalidCharacter, 2},
      {"0a\xc3\xa9", Kind::InvalidCharacter, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    unsigned char out[4] = {0x55, 0x55, 0x55, 0x55};
    const auto fault = decode_hex_into(c.hex, out);
    ASSERT_EQ(c.kind.has_value(), fault.has_value());
    if (!fault) continue;
    EXPECT_EQ(*c.kind, fault->kind);
    EXPECT_EQ(c.position, fault->position);
    EXPECT_EQ(0x55, out[0]);
  }
  unsigned char out[2] = {};
  ASSERT_FALSE(decode_hex_into("0aF9", out));
  EXPECT_EQ(0x0a, out[0]);
  EXPECT_EQ(0xf9, out[1]);
}

TEST(Trim, WhitespaceBothEnds) {
  EXPECT_EQ("TRUE", trim("  TRUE\t\n"));
  EXPECT_EQ("", trim("   "));
  // Unicode White_Space too (no-break space, ideographic space), but not
  // a zero-width space, which is no White_Space.
  EXPECT_EQ("x", trim("\u00A0\u3000x\u2028"));
  EXPECT_EQ("\u200Bx", trim("\u200Bx "));
  EXPECT_EQ("mixed", ascii_lower("MiXeD"));
}

TEST(HideUrlCredentials, NoUserNameOrPasswordShows) {
  const std::pair<const char*, const char*> cases[] = {
      {"rpc://127.0.0.1:8332/", "rpc://127.0.0.1:8332/"},
      {"rpc://u:p@127.0.0.1:8332/", "rpc://127.0.0.1:8332/"},
      {"rpc://u:p@ss@127.0.0.1:8332/w", "rpc://127.0.0.1:8332/w"},
      {"rpc://u:pa/ss@127.0.0.1:8332", "rpc://127.0.0.1:8332"},  // a "/" in the password
      {"u:p@node:8332", "node:8332"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown, hide_url_credentials(url)) << url;
}

}  // namespace
}  // namespace drovik
