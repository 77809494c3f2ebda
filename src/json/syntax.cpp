/*
 * Walks a JSON text once without building a tree and, on the first error, words it as the JSON
 * library would, with an overlong quote cut to its tail. `check_json_syntax` picks a byte source
 * and runs a `Checker` over it: `scan` turns the characters from `get` into tokens, and
 * `read_value` tests their order with one token held in `last_`. Position, quote length and cut
 * place are shared by `get`, `unget`, `reset` and `skip_plain_run`, which have to agree on the
 * counting. A failure goes through `record`, which freezes those counts in the `JsonSyntax`
 * result, and reading stops there.
 */
#include "json/syntax.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/lossy_utf8.h"

namespace drovik::json {
namespace {

// The library's reader is mirrored step for step: the same reads, ungets
// and position counts, so that its verdict, its place and its text come out
// the same. Only what it keeps differs: a count of what it would quote and
// where that began, instead of the quote.

constexpr int kEof = std::char_traits<char>::eof();
// Marks that no cut place is set; 0 would not do, being a real offset in the text.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What `scan` hands to the grammar. `ParseError` comes with its reason in `error_message_`. `scan`
// does not return `Uninitialized` or `LiteralOrValue`: they are passed to `fail` as the expected
// token, the first meaning that no expectation is printed.
enum class Token {
  Uninitialized,
  LiteralTrue,
  LiteralFalse,
  LiteralNull,
  ValueString,
  ValueUnsigned,
  ValueInteger,
  ValueFloat,
  BeginArray,
  BeginObject,
  EndArray,
  EndObject,
  NameSeparator,
  ValueSeparator,
  ParseError,
  EndOfInput,
  LiteralOrValue,
};

// These words go unchanged into the error text after "unexpected" and "expected", so an edit here
// makes the text differ from the library's.
const char* token_name(Token t) {
  switch (t) {
    case Token::Uninitialized:
      return "<uninitialized>";
    case Token::LiteralTrue:
      return "true literal";
    case Token::LiteralFalse:
      return "false literal";
    case Token::LiteralNull:
      return "null literal";
    case Token::ValueString:
      return "string literal";
    case Token::ValueUnsigned:
    case Token::ValueInteger:
    case Token::ValueFloat:
      return "number literal";
    case Token::BeginArray:
      return "'['";
    case Token::BeginObject:
      return "'{'";
    case Token::EndArray:
      return "']'";
    case Token::EndObject:
      return "'}'";
    case Token::NameSeparator:
      return "':'";
    case Token::ValueSeparator:
      return "','";
    case Token::ParseError:
      return "<parse error>";
    case Token::EndOfInput:
      return "end of input";
    case Token::LiteralOrValue:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

// The library's texts for a control character inside a string.
constexpr std::array<const char*, 32> kControlErrors = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

// Bytes a string holds as they are: printable ASCII but for '"' and '\'.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  // Has to agree with the test in `scan_string`, 0x7F included: a byte marked here is skipped in a
  // run and does not reach that test.
  for (int c = 0x20; c <= 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool plain_in_string(char c) {
  // `char` may be signed: without the cast the byte 0xC3 would index at -61.
  return kPlainInString[static_cast<unsigned char>(c)];
}

// The text's bytes as the library's iterator reads them.
class RawSource {
 public:
  RawSource(std::string_view text, std::size_t from)
      : begin_(text.data()), p_(text.data() + from), end_(text.data() + text.size()) {}
  // Bytes come out as 0 to 255, so 0xFF cannot be taken for `kEof`. At the end it returns `kEof`
  // again on every call and moves no further.
  int next() { return p_ == end_ ? kEof : static_cast<unsigned char>(*p_++); }
  std::size_t read() const { return static_cast<std::size_t>(p_ - begin_); }
  // Reads the run of bytes a string holds as they are; how many.
  std::size_t skip_plain() {
    const char* start = p_;
    while (p_ != end_ && plain_in_string(*p_)) ++p_;
    return static_cast<std::size_t>(p_ - start);
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
};

// The text with each byte of no valid UTF-8 sequence read as U+FFFD. `from`
// is a character boundary.
class LossySource {
 public:
  // `mark_` gets its start value here because the iterator first writes to it when it advances;
  // until then `read` has to give `from`.
  LossySource(std::string_view text, std::size_t from)
      : begin_(text.data()),
        mark_(text.data() + from),
        it_(text.data() + from, text.data() + text.size(), &mark_),
        end_(text.data() + text.size(), text.data() + text.size(), nullptr) {}
  // `it_` holds the address of `mark_`, so a copy would go on writing to the mark of the object it
  // was copied from.
  LossySource(const LossySource&) = delete;
  LossySource& operator=(const LossySource&) = delete;
  int next() {
    if (it_ == end_) return kEof;
    const int c = static_cast<unsigned char>(*it_);
    ++it_;
    return c;
  }
  // Stays at a replaced byte until its last character is taken: for "a", 0xFF, "b" the reads after
  // 'a', 0xEF, 0xBF, 0xBD and 'b' give 1, 1, 1, 2 and 3.
  std::size_t read() const { return static_cast<std::size_t>(mark_ - begin_); }
  std::size_t skip_plain() {
    // Gives 0 inside a character or at a replaced byte; the caller then goes on with `next`.
    return it_.skip_ascii([](char c) { return plain_in_string(c); });
  }

 private:
  const char* begin_;
  const char* mark_;
  LossyUtf8Iterator it_;
  LossyUtf8Iterator end_;
};

// One bit per open array (1) or object (0).
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }
  void push(bool array) {
    // A word is added when the depth first reaches a multiple of 64; the entry pushed at depth 70
    // is bit 6 of word 1. `pop` keeps the words, so nesting that swings around depth 64 does not
    // allocate again.
    if (depth_ / 64 == words_.size()) words_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (array) {
      words_[depth_ / 64] |= bit;
    } else {
      // The bit may still be set from an array popped at this depth, so an object has to clear it.
      words_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }
  bool top_is_array() const {
    // Needs an open container, as `pop` does: at depth 0 the subtraction would wrap. `read_value`
    // asks `empty` first.
    const std::size_t at = depth_ - 1;
    return ((words_[at / 64] >> (at % 64)) & 1) != 0;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t depth_ = 0;
};

// A number as read, for telling whether the library's conversion gives a
// finite double.
struct NumberShape {
  bool negative = false;
  bool fraction_or_exponent = false;
  // Holds no leading zeros, so it gives the magnitude: 3 for "250", 1 for "0.5".
  std::size_t integer_digits = 0;
  bool integer_nonzero = false;    // the integer part is not "0"
  // For "0.05" this is 2, and the first non-zero digit stands for 10^-2.
  std::size_t first_fraction = 0;  // 1-based place of the first non-zero decimal; 0: none
  std::size_t fraction_digits = 0;
  std::int64_t exponent = 0;  // clamped far beyond any double
  bool exponent_negative = false;
};

// Reads one text, once: the counters start with the object and `run` does not set them back.
// `Source` settles how invalid UTF-8 reads, so the lexer needs no test for the mode.
template <typename Source>
class Checker {
 public:
  Checker(std::string_view text, std::size_t max_quote)
      : text_(text), source_(text, 0), max_quote_(max_quote) {}

  JsonSyntax run() {
    last_ = scan();
    // After the value only whitespace may stand before the end: "1 2" fails here with an
    // unexpected number literal. A failure inside `read_value` is already recorded, and the short
    // circuit keeps a second one from overwriting it.
    if (read_value() && !failed_ && scan_into_last() != Token::EndOfInput) {
      fail(Token::EndOfInput, "value");
    }
    return std::move(result_);
  }

 private:
  // ---- the lexer

  int get() {
    // The read that finds the end counts as well, so for the text "[" the error is placed at
    // column 2.
    ++position_.chars_read_total;
    ++position_.chars_read_current_line;
    if (next_unget_) {
      next_unget_ = false;
    } else {
      // The offset is taken before the read, so it names the character just returned. After
      // `unget` both values still stand and are used again.
      current_at_ = source_.read();
      current_ = source_.next();
    }
    // The end of the text is not quoted, so it is not counted. The first character over the bound
    // fixes the cut, later ones leave it alone: with a bound of 100 it is the 101st.
    if (current_ != kEof && ++quoted_ > max_quote_ && cut_ == kNone) cut_ = char_start(current_at_);
    if (current_ == '\n') {
      ++position_.lines_read;
      position_.chars_read_current_line = 0;
    }
    return current_;
  }

  void unget() {
    // Puts back the last character read, and one only: `current_` is the whole buffer. A second
    // call without a `get` between would spoil the counts.
    next_unget_ = true;
    --position_.chars_read_total;
    // Column 0 means that a line feed is being put back. The column it ended is not restored,
    // which does no harm as the next `get` reads the line feed again and sets 0 once more.
    if (position_.chars_read_current_line == 0) {
      if (position_.lines_read > 0) --position_.lines_read;
    } else {
      --position_.chars_read_current_line;
    }
    if (current_ != kEof) {
      // Undoes the cut when the character put back is the one that crossed the bound, so `cut_` is
      // set exactly while `quoted_` is above `max_quote_`.
      if (quoted_-- == max_quote_ + 1) cut_ = kNone;
    }
  }

  // The start of the UTF-8 character that holds byte `at`: a text cut there
  // ends in no part of a character, which would read as one more.
  std::size_t char_start(std::size_t at) const {
    // Continuation bytes have the form 10xxxxxx and a character has at most three. A cut falling
    // on the 0xA9 of "é" (0xC3 0xA9) moves back to the 0xC3.
    for (int back = 0; back < 3 && at > 0 && at < text_.size() &&
                       (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80;
         ++back) {
      --at;
    }
    return at;
  }

  // The library starts its quote anew where a string or number begins.
  void reset() {
    // Starts at 1 because the opening quote, digit or '-' has already been read by `scan`.
    quoted_ = 1;
    quote_from_ = current_at_;
    cut_ = kNone;
  }

  bool skip_bom() {
    // With 0xEF as the first byte the other two bytes are required; any other first character, or
    // the end of an empty text, is put back for `scan`.
    if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
    unget();
    return true;
  }

  Token scan() {
    // The total is 0 on the first call alone, so a byte order mark later in the text is an invalid
    // literal.
    if (position_.chars_read_total == 0 && !skip_bom()) {
      error_message_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
      return Token::ParseError;
    }
    // Whitespace counts towards the quote, and brackets, commas and literals do not start it anew.
    // So a long run of blanks before a wrong byte can pass the bound.
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[':
        return Token::BeginArray;
      case ']':
        return Token::EndArray;
      case '{':
        return Token::BeginObject;
      case '}':
        return Token::EndObject;
      case ':':
        return Token::NameSeparator;
      case ',':
        return Token::ValueSeparator;
      case 't':
        return scan_literal("true", Token::LiteralTrue);
      case 'f':
        return scan_literal("false", Token::LiteralFalse);
      case 'n':
        return scan_literal("null", Token::LiteralNull);
      case '"':
        return scan_string();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scan_number();
      // A NUL byte ends the input just as the real end does; what follows it is not read.
      case '\0':
      case kEof:
        return Token::EndOfInput;
      default:
        error_message_ = "invalid literal";
        return Token::ParseError;
    }
  }

  Token scan_literal(std::string_view literal, Token type) {
    // The first letter was matched by `scan`. The character that differs stays read, so it is the
    // last one in the quote.
    for (std::size_t i = 1; i < literal.size(); ++i) {
      if (get() != literal[i]) {
        error_message_ = "invalid literal";
        return Token::ParseError;
      }
    }
    return type;
  }

  int get_codepoint() {
    int codepoint = 0;
    for (const int shift : {12, 8, 4, 0}) {
      const int c = get();
      if (c >= '0' && c <= '9') {
        codepoint += (c - '0') << shift;
      } else if (c >= 'A' && c <= 'F') {
        codepoint += (c - 'A' + 10) << shift;
      } else if (c >= 'a' && c <= 'f') {
        codepoint += (c - 'a' + 10) << shift;
      } else {
        return -1;
      }
    }
    return codepoint;
  }

  // Reads one byte per range, each in its range.
  bool bytes_in(std::initializer_list<int> ranges) {
    // The list holds pairs of lowest and highest value, so its length must be even. Reading stops
    // at the first byte out of range, which is then the last one quoted.
    for (auto range = ranges.begin(); range != ranges.end(); range += 2) {
      const int c = get();
      if (c < range[0] || c > range[1]) {
        error_message_ = "invalid string: ill-formed UTF-8 byte";
        return false;
      }
    }
    return true;
  }

  Token string_error(const char* message) {
    error_message_ = message;
    return Token::ParseError;
  }

  // Reads a run of bytes a string holds as they are at once, counted as
  // `get` counts them one by one (none of them is a line feed).
  void skip_plain_run() {
    // A character put back has to be read first; the source is already past it.
    if (next_unget_) return;
    const std::size_t start = source_.read();
    const std::size_t n = source_.skip_plain();
    if (n == 0) return;
    position_.chars_read_total += n;
    position_.chars_read_current_line += n;
    const std::size_t before = quoted_;
    quoted_ += n;
    if (quoted_ > max_quote_ && cut_ == kNone) {
      // The offset of the first byte over the bound. With a bound of 10 and 4 characters quoted
      // before, bytes 0 to 5 of the run still fit and the cut is `start + 6`. The run is ASCII, so
      // no character is split.
      cut_ = start + (max_quote_ > before ? max_quote_ - before : 0);
    }
    // Leaves the state as if `get` had read the run's last byte.
    current_at_ = start + n - 1;
    current_ = static_cast<unsigned char>(text_[current_at_]);
  }

  Token scan_string() {
    // `current_` is the opening quote here; a string used as a member name starts the quote anew
    // too.
    reset();
    for (;;) {
      skip_plain_run();
      const int c = get();
      if (c >= 0x20 && c <= 0x7F && c != '"' && c != '\\') continue;
      if (c == '"') return Token::ValueString;
      // Must come before the control character test: `kEof` is negative, would pass as below 0x20
      // and index far outside the table.
      if (c == kEof) return string_error("invalid string: missing closing quote");
      if (c < 0x20) return string_error(kControlErrors[static_cast<std::size_t>(c)]);
      if (c == '\\') {
        switch (get()) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            const int first = get_codepoint();
            if (first == -1)
              return string_error("invalid string: '\\u' must be followed by 4 hex digits");
            if (first >= 0xD800 && first <= 0xDBFF) {
              if (get() == '\\' && get() == 'u') {
                const int second = get_codepoint();
                if (second == -1)
                  return string_error("invalid string: '\\u' must be followed by 4 hex digits");
                if (second < 0xDC00 || second > 0xDFFF)
                  return string_error(
                      "invalid string: surrogate U+D800..U+DBFF must be followed by "
                      "U+DC00..U+DFFF");
              } else {
                return string_error(
                    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
              }
            } else if (first >= 0xDC00 && first <= 0xDFFF) {
              return string_error(
                  "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            break;
          }
          default:
            return string_error("invalid string: forbidden character after backslash");
        }
        continue;
      }
      // The first byte sets the range of the second: after 0xE0 and 0xF0 it shuts out overlong
      // forms, after 0xED surrogates, after 0xF4 values above U+10FFFF. 0xC0, 0xC1 and 0xF5
      // upwards begin no character. A replaced byte arrives as 0xEF 0xBF 0xBD and passes.
      bool well_formed = false;
      if (c >= 0xC2 && c <= 0xDF) {
        well_formed = bytes_in({0x80, 0xBF});
      } else if (c == 0xE0) {
        well_formed = bytes_in({0xA0, 0xBF, 0x80, 0xBF});
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        well_formed = bytes_in({0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xED) {
        well_formed = bytes_in({0x80, 0x9F, 0x80, 0xBF});
      } else if (c == 0xF0) {
        well_formed = bytes_in({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c >= 0xF1 && c <= 0xF3) {
        well_formed = bytes_in({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xF4) {
        well_formed = bytes_in({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
      } else {
        error_message_ = "invalid string: ill-formed UTF-8 byte";
      }
      if (!well_formed) return Token::ParseError;
    }
  }

  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  Token number_error(const char* message) {
    error_message_ = message;
    return Token::ParseError;
  }

  Token scan_number() {
    reset();
    NumberShape shape;
    int c = current_;
    if (c == '-') {
      shape.negative = true;
      c = get();
      if (!is_digit(c)) return number_error("invalid number; expected digit after '-'");
    }
    // The integer part: "0" or digits without a leading zero.
    shape.integer_nonzero = c != '0';
    shape.integer_digits = 1;
    c = get();
    // After a leading "0" no more digits are taken: "01" ends as the number 0, and the "1" becomes
    // a token of its own that the grammar refuses.
    if (shape.integer_nonzero) {
      while (is_digit(c)) {
        ++shape.integer_digits;
        c = get();
      }
    }
    if (c == '.') {
      shape.fraction_or_exponent = true;
      c = get();
      if (!is_digit(c)) return number_error("invalid number; expected digit after '.'");
      while (is_digit(c)) {
        ++shape.fraction_digits;
        if (c != '0' && shape.first_fraction == 0) shape.first_fraction = shape.fraction_digits;
        c = get();
      }
    }
    if (c == 'e' || c == 'E') {
      shape.fraction_or_exponent = true;
      c = get();
      if (c == '+' || c == '-') {
        shape.exponent_negative = c == '-';
        c = get();
        if (!is_digit(c)) return number_error("invalid number; expected digit after exponent sign");
      } else if (!is_digit(c)) {
        return number_error("invalid number; expected '+', '-', or digit after exponent");
      }
      constexpr std::int64_t kFar = std::int64_t{1} << 40;
      while (is_digit(c)) {
        // Once past `kFar` further digits are read but not added, so the value stays below about
        // 1.1 * 10^13 and cannot overflow however long the exponent is.
        if (shape.exponent < kFar) shape.exponent = shape.exponent * 10 + (c - '0');
        c = get();
      }
      if (shape.exponent_negative) shape.exponent = -shape.exponent;
    }
    // The character that ended the number belongs to the next token. Putting it back also takes it
    // out of `quoted_`, which makes `number_text` exactly the number; `classify_number` relies on
    // that.
    unget();
    return classify_number(shape);
  }

  // The number's text: ASCII, the same bytes in the text whatever the mode.
  std::string_view number_text() const { return text_.substr(quote_from_, quoted_); }

  // Whether the digits fit the library's 64-bit integer (checked when they
  // are as many as its largest).
  bool integer_fits(const NumberShape& shape) const {
    const std::string_view largest =
        shape.negative ? "9223372036854775808" : "18446744073709551615";
    if (shape.integer_digits != largest.size()) return shape.integer_digits < largest.size();
    // With equal lengths the order of the texts is the order of the values. "18446744073709551616"
    // has 20 digits and is greater, so it is read as a float.
    return number_text().substr(shape.negative ? 1 : 0) <= largest;
  }

  Token classify_number(const NumberShape& shape) {
    if (!shape.fraction_or_exponent && integer_fits(shape)) {
      return shape.negative ? Token::ValueInteger : Token::ValueUnsigned;
    }
    // The library converts with strtod. A value below 10^308 is finite, one
    // of 10^309 or more is not; only the decade between needs the conversion.
    number_finite_ = true;
    std::int64_t leading;  // the power of ten of the first non-zero digit
    if (shape.integer_nonzero) {
      // "123e306" gives 3 - 1 + 306 = 308, and "0.05e3" in the branch below gives 3 - 2 = 1, as 50
      // is 5 * 10^1. An integer of 310 digits gives 309 without any exponent.
      leading = static_cast<std::int64_t>(shape.integer_digits) - 1 + shape.exponent;
    } else if (shape.first_fraction != 0) {
      leading = shape.exponent - static_cast<std::int64_t>(shape.first_fraction);
    } else {
      return Token::ValueFloat;  // zero
    }
    if (leading >= 309) {
      number_finite_ = false;
    } else if (leading == 308) {
      // Here the digits decide: "1e308" is finite, "2e308" is not. `strtod` needs a terminated
      // text and expects the decimal point of the current locale, so '.' is exchanged for it in a
      // copy.
      std::string copy(number_text());
      const auto* locale = std::localeconv();
      const char point =
          locale == nullptr || locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
      for (char& ch : copy) {
        if (ch == '.') ch = point;
      }
      number_finite_ = std::isfinite(std::strtod(copy.c_str(), nullptr));
    }
    return Token::ValueFloat;
  }

  // ---- the grammar

  Token scan_into_last() { return last_ = scan(); }

  // A member's name (the token just read) and its ':', then the first token
  // of its value; false on an error.
  bool member_name() {
    if (last_ != Token::ValueString) return fail(Token::ValueString, "object key");
    if (scan_into_last() != Token::NameSeparator)
      return fail(Token::NameSeparator, "object separator");
    // An error in this token is left for `read_value`, which examines it as the start of a value.
    scan_into_last();
    return true;
  }

  // One value and all it holds, as the library's reader reads it; false on
  // the first error.
  bool read_value() {
    // Open containers are kept here and not on the call stack, so deep nesting costs one bit a
    // level.
    NestingStack states;
    // Set when a closing bracket has completed a container: that container is then the finished
    // value, and `last_` must not be examined as the start of another one.
    bool value_done = false;
    for (;;) {
      if (!value_done) {
        switch (last_) {
          case Token::BeginObject:
            // An empty object is a complete value: the `break` leaves the switch and goes on to
            // what may follow it. Otherwise `last_` is the first name, and after `member_name` the
            // first token of its value.
            if (scan_into_last() == Token::EndObject) break;
            if (!member_name()) return false;
            states.push(false);
            continue;
          case Token::BeginArray:
            if (scan_into_last() == Token::EndArray) break;
            states.push(true);
            continue;
          case Token::ValueFloat:
            if (!number_finite_) return overflow();
            break;
          case Token::LiteralFalse:
          case Token::LiteralNull:
          case Token::LiteralTrue:
          case Token::ValueInteger:
          case Token::ValueString:
          case Token::ValueUnsigned:
            break;
          case Token::ParseError:
            // The lexer's own message says what is wrong, so no expected token is named.
            return fail(Token::Uninitialized, "value");
          default:
            // Also the end of "[1,]": after the comma a value has to follow, and ']' is none.
            return fail(Token::LiteralOrValue, "value");
        }
      }
      value_done = false;
      if (states.empty()) return true;
      if (states.top_is_array()) {
        if (scan_into_last() == Token::ValueSeparator) {
          scan_into_last();
          continue;
        }
        if (last_ == Token::EndArray) {
          states.pop();
          value_done = true;
          continue;
        }
        return fail(Token::EndArray, "array");
      }
      if (scan_into_last() == Token::ValueSeparator) {
        scan_into_last();
        // A comma must be followed by another name, so {"a":1,} fails with an unexpected '}' where
        // a string literal is expected.
        if (!member_name()) return false;
        continue;
      }
      if (last_ == Token::EndObject) {
        states.pop();
        value_done = true;
        continue;
      }
      return fail(Token::EndObject, "object");
    }
  }

  // ---- the error, as the library words it

  // What the library quotes: the characters read since `quote_from_`, each
  // control character as "<U+XXXX>"; past the bound, only the last few.
  std::string quote() {
    // The subtraction cannot wrap, as `check_json_syntax` raises the bound to at least
    // `kJsonQuoteTail`.
    const std::size_t skip = quoted_ > max_quote_ ? quoted_ - kJsonQuoteTail : 0;
    std::string out = skip > 0 ? "\xE2\x80\xA6" : "";
    // Reads the text again with a source of its own, so `source_` keeps its place and replaced
    // bytes come out as they were counted. The end is not met, because `quoted_` leaves it out.
    Source again(text_, quote_from_);
    for (std::size_t i = 0; i < quoted_; ++i) {
      const int c = again.next();
      if (i < skip) continue;
      if (c <= 0x1F) {
        // "<U+001F>" is 8 characters and the terminating zero.
        std::array<char, 9> escaped{};
        std::snprintf(escaped.data(), escaped.size(), "<U+%.4X>", static_cast<unsigned>(c));
        out += escaped.data();
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }

  void record() {
    failed_ = true;
    result_.valid = false;
    // Includes a character that was put back, since the source has already given it out.
    result_.read = source_.read();
    result_.quoted = quoted_;
    // When the quote fits there is nothing to cut, and the whole text's size stands for that.
    result_.cut = quoted_ > max_quote_ ? cut_ : text_.size();
    result_.position = position_;
    result_.last_read = quote();
  }

  bool fail(Token expected, const char* context) {
    // Comes first, as the message below takes its quote from `result_.last_read`.
    record();
    result_.id = 101;
    std::string& message = result_.message;
    message = "syntax error while parsing ";
    message += context;
    message += " - ";
    if (last_ == Token::ParseError) {
      message += error_message_;
      message += "; last read: '";
      message += result_.last_read;
      message += '\'';
    } else {
      message += "unexpected ";
      message += token_name(last_);
    }
    if (expected != Token::Uninitialized) {
      message += "; expected ";
      message += token_name(expected);
    }
    return false;
  }

  // The number was put together and its end put back, so the quote is the number alone. The id 406
  // is what tells `what` and the callers to take `out_of_range` in place of `parse_error`.
  bool overflow() {
    record();
    result_.id = 406;
    result_.message = "number overflow parsing '" + result_.last_read + "'";
    return false;
  }

  std::string_view text_;
  Source source_;
  std::size_t max_quote_;
  int current_ = kEof;
  bool next_unget_ = false;
  std::size_t current_at_ = 0;  // where in the text `current_` was read
  nlohmann::detail::position_t position_{};
  std::size_t quoted_ = 0;      // characters the library would quote now
  std::size_t quote_from_ = 0;  // where they begin in the text
  // Means something only while `quoted_` exceeds `max_quote_`.
  std::size_t cut_ = kNone;     // where they first became too many
  const char* error_message_ = "";
  bool number_finite_ = true;
  Token last_ = Token::Uninitialized;
  bool failed_ = false;
  JsonSyntax result_;
};

}  // namespace

nlohmann::detail::parse_error JsonSyntax::parse_error() const {
  return nlohmann::detail::parse_error::create(id, position, message, nullptr);
}

nlohmann::detail::out_of_range JsonSyntax::out_of_range() const {
  return nlohmann::detail::out_of_range::create(id, message, nullptr);
}

std::string JsonSyntax::what() const {
  if (valid) return {};
  // The text belongs to a temporary exception; it is copied into the returned string before that
  // one is destroyed.
  return id == 406 ? out_of_range().what() : parse_error().what();
}

JsonSyntax check_json_syntax(std::string_view text, InvalidUtf8 invalid, std::size_t max_quote) {
  // A smaller bound would ask `quote` for a tail longer than what was read.
  max_quote = std::max(max_quote, kJsonQuoteTail);
  if (invalid == InvalidUtf8::Replace) return Checker<LossySource>(text, max_quote).run();
  return Checker<RawSource>(text, max_quote).run();
}

}  // namespace drovik::json
