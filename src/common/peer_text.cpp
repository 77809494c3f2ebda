#include "common/peer_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace drovik {
namespace {

constexpr std::string_view kBlank = "***";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Bytes read past what is shown, so that a secret that starts in the shown
// part is matched with what follows it.
constexpr std::size_t kReadAhead = 2048;

// Most secrets kept for the process: its few logins, each in a few forms.
constexpr std::size_t kMaxProcessSecrets = 64;

// Significant digits of a numeric entity past its leading zeros: enough for
// any code point; and how many leading zeros it may have.
constexpr std::size_t kMaxEntityDigits = 8;
constexpr std::size_t kMaxEntityZeros = 32;

// The longest escape read: "&#x", the zeros and digits, ";".
constexpr std::size_t kMaxEscapeBytes = 3 + kMaxEntityZeros + kMaxEntityDigits + 1;

// ---------------------------------------------------------------------------
// The decoded views of a text.

// One byte of a view, with the bytes of the text it stands for and how many
// decodings it took (0 for a byte of the text itself).
struct Unit {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint16_t depth;
};

struct View {
  std::string bytes;
  std::vector<Unit> units;  // one per byte; none for the text itself
  // Where the bytes this level decoded stand, in order: a secret that none
  // of them is part of or next to was looked for a level before.
  std::vector<std::uint32_t> fresh;
  bool decoded = false;

  Unit unit(std::size_t i) const {
    if (!decoded) return {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1), 0};
    return units[i];
  }
};

// A decoded escape: its bytes (one character) and how many bytes of the view
// it took.
struct Decoded {
  std::array<char, 4> bytes{};
  std::uint8_t count = 0;
  std::size_t size = 0;
};

Decoded one_byte(char byte, std::size_t size) {
  Decoded out;
  out.bytes[0] = byte;
  out.count = 1;
  out.size = size;
  return out;
}

Decoded code_point(char32_t cp, std::size_t size) {
  Decoded out;
  out.size = size;
  const auto put = [&](unsigned value) { out.bytes[out.count++] = static_cast<char>(value); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return out;
}

bool is_scalar(char32_t cp) {
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = at; k < at + digits; ++k) {
    const int nibble = hex_nibble(text[k]);
    if (nibble < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(nibble);
  }
  return value;
}

// "\n", "\/", "\u00e9" (either case, a pair beyond the BMP), and "\x3a" as
// JavaScript and Python write it, "\xe9" being U+00E9 there. A lone
// surrogate is no character.
std::optional<Decoded> backslash_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  const char e = text[at + 1];
  if (e == '"' || e == '\\' || e == '/' || e == '\'') return one_byte(e, 2);
  if (const auto k = std::string_view("bfnrt").find(e); k != std::string_view::npos) {
    return one_byte("\b\f\n\r\t"[k], 2);
  }
  if (e == 'x') {
    const auto byte = hex_at(text, at + 2, 2);
    if (!byte) return std::nullopt;
    return code_point(*byte, 4);
  }
  if (e != 'u') return std::nullopt;
  const auto unit = hex_at(text, at + 2, 4);
  if (!unit) return std::nullopt;
  if (*unit >= 0xD800 && *unit < 0xDC00) {
    if (text.substr(at + 6, 2) != "\\u") return std::nullopt;
    const auto low = hex_at(text, at + 8, 4);
    if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
    return code_point(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 12);
  }
  if (*unit >= 0xDC00 && *unit < 0xE000) return std::nullopt;
  return code_point(*unit, 6);
}

std::optional<Decoded> percent_escape(std::string_view text, std::size_t at) {
  const auto byte = hex_at(text, at + 1, 2);
  if (!byte) return std::nullopt;
  return one_byte(static_cast<char>(*byte), 3);
}

// The named entities of every ASCII punctuation character and of Latin-1, and
// a few common beyond.
struct NamedEntity {
  std::string_view name;
  char32_t code_point;
};
constexpr NamedEntity kNamedEntities[] = {
    {"Tab", 0x09},         {"NewLine", 0x0A}, {"excl", '!'},     {"quot", '"'},
    {"QUOT", '"'},         {"num", '#'},      {"dollar", '$'},   {"percnt", '%'},
    {"amp", '&'},          {"AMP", '&'},      {"apos", '\''},    {"lpar", '('},
    {"rpar", ')'},         {"ast", '*'},      {"midast", '*'},   {"plus", '+'},
    {"comma", ','},        {"period", '.'},   {"sol", '/'},      {"colon", ':'},
    {"semi", ';'},         {"lt", '<'},       {"LT", '<'},       {"equals", '='},
    {"gt", '>'},           {"GT", '>'},       {"quest", '?'},    {"commat", '@'},
    {"lsqb", '['},         {"lbrack", '['},   {"bsol", '\\'},    {"rsqb", ']'},
    {"rbrack", ']'},       {"Hat", '^'},      {"lowbar", '_'},   {"grave", '`'},
    {"lcub", '{'},         {"lbrace", '{'},   {"verbar", '|'},   {"vert", '|'},
    {"VerticalLine", '|'}, {"rcub", '}'},     {"rbrace", '}'},   {"euro", 0x20AC},
    {"hellip", 0x2026},    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},
    {"rsquo", 0x2019},     {"ldquo", 0x201C}, {"rdquo", 0x201D},
};
// U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Entities = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

std::optional<char32_t> named_entity(std::string_view name) {
  for (const auto& entity : kNamedEntities) {
    if (entity.name == name) return entity.code_point;
  }
  for (std::size_t k = 0; k < kLatin1Entities.size(); ++k) {
    if (kLatin1Entities[k] == name) return static_cast<char32_t>(0xA0 + k);
  }
  return std::nullopt;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "&quot;", "&#39;", "&#x2F;", "&#00000000047;" (a numeric one also without
// its ";", as browsers read it, and with any number of leading zeros).
std::optional<Decoded> html_entity(std::string_view text, std::size_t at) {
  std::size_t k = at + 1;
  if (k < text.size() && text[k] == '#') {
    ++k;
    const bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
    if (hex) ++k;
    const std::size_t digits_start = k;
    while (k < text.size() && text[k] == '0' && k - digits_start < kMaxEntityZeros) ++k;
    const std::size_t significant_start = k;
    char32_t cp = 0;
    while (k < text.size() && k - significant_start < kMaxEntityDigits) {
      const int digit = hex                                  ? hex_nibble(text[k])
                        : (text[k] >= '0' && text[k] <= '9') ? text[k] - '0'
                                                             : -1;
      if (digit < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      ++k;
    }
    if (k == digits_start || !is_scalar(cp)) return std::nullopt;
    if (k < text.size() && text[k] == ';') ++k;
    return code_point(cp, k - at);
  }
  while (k < text.size() && k - at <= 13 && is_ascii_alnum(text[k])) ++k;
  if (k >= text.size() || text[k] != ';') return std::nullopt;
  const auto cp = named_entity(text.substr(at + 1, k - at - 1));
  if (!cp) return std::nullopt;
  return code_point(*cp, k + 1 - at);
}

// The bytes an escape can start with; "+" is a space in form text.
constexpr std::array<bool, 256> kEscapeStart = [] {
  std::array<bool, 256> starts{};
  for (const unsigned char c : std::string_view("\\%&+")) starts[c] = true;
  return starts;
}();

std::optional<Decoded> escape_at(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '\\':
      return backslash_escape(text, i);
    case '%':
      return percent_escape(text, i);
    case '&':
      return html_entity(text, i);
    case '+':
      return one_byte(' ', 1);
    default:
      return std::nullopt;
  }
}

// The view with one more level of escapes read; false (and `out` left
// unspecified) when it holds none.
bool decode_once(const View& in, View& out) {
  out.bytes.clear();
  out.units.clear();
  out.fresh.clear();
  out.decoded = true;
  const std::string_view text = in.bytes;
  const auto copy = [&](std::size_t from, std::size_t to) {
    out.bytes.append(text.substr(from, to - from));
    if (in.decoded) {
      out.units.insert(out.units.end(), in.units.begin() + static_cast<std::ptrdiff_t>(from),
                       in.units.begin() + static_cast<std::ptrdiff_t>(to));
    } else {
      for (std::size_t k = from; k < to; ++k) out.units.push_back(in.unit(k));
    }
  };
  bool changed = false;
  std::size_t plain_from = 0;
  // Past the text itself, every escape holds a byte the last level decoded
  // (any other was read a level before): only near those bytes is looked
  // at, so a level costs what the last one decoded, not the whole text.
  std::size_t fresh = 0;  // the next of in.fresh to look near
  std::size_t window_end = in.decoded ? 0 : text.size();
  for (std::size_t i = 0; i < text.size();) {
    if (i >= window_end) {
      while (fresh < in.fresh.size() && in.fresh[fresh] < i) ++fresh;
      if (fresh == in.fresh.size()) break;
      const auto reach_back = [](std::size_t at) {
        return at >= kMaxEscapeBytes - 1 ? at - (kMaxEscapeBytes - 1) : 0;
      };
      i = std::max<std::size_t>(i, reach_back(in.fresh[fresh]));
      window_end = in.fresh[fresh] + 1;
      while (fresh + 1 < in.fresh.size() && reach_back(in.fresh[fresh + 1]) <= window_end) {
        window_end = in.fresh[++fresh] + 1;
      }
    }
    if (!kEscapeStart[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const auto decoded = escape_at(text, i);
    if (!decoded) {
      ++i;
      continue;
    }
    copy(plain_from, i);
    std::uint16_t depth = 0;
    for (std::size_t k = i; k < i + decoded->size; ++k) depth = std::max(depth, in.unit(k).depth);
    const Unit unit{in.unit(i).begin, in.unit(i + decoded->size - 1).end,
                    static_cast<std::uint16_t>(depth + 1)};
    for (std::size_t b = 0; b < decoded->count; ++b) {
      out.fresh.push_back(static_cast<std::uint32_t>(out.bytes.size()));
      out.bytes += decoded->bytes[b];
      out.units.push_back(unit);
    }
    i += decoded->size;
    plain_from = i;
    changed = true;
  }
  if (!changed) return false;
  copy(plain_from, text.size());
  return true;
}

// ---------------------------------------------------------------------------
// Matching.

// Raw byte ranges [begin, end) to blank.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

enum class Rule : std::uint8_t {
  Runs,      // any run of kSecretRunChars characters or more
  Anywhere,  // whole, wherever it stands
  Word,      // whole, as a word of its own: no letter, digit or number around it
  Name,      // whole, with no letter or digit on either side
};

// One form of a secret, ready to be looked for.
struct Pattern {
  SecretKind kind = SecretKind::Password;
  Rule rule = Rule::Anywhere;
  std::string text;
  // Characters of the secret that start before each byte (one more entry
  // than bytes), and whether a character of the secret starts at each byte
  // (the last entry: its end). A form may write one character as an escape
  // of several.
  std::vector<std::uint32_t> chars_before;
  std::vector<bool> starts;
  // Where each byte value first stands in `text` (-1: nowhere), and where
  // the same byte stands next after each position.
  std::array<std::int32_t, 256> first{};
  std::vector<std::int32_t> next;
  // A short credential is looked for without its padding, and its padding
  // (up to this many "=") goes with it where it follows.
  std::size_t padding = 0;

  bool holds(char c) const { return first[static_cast<unsigned char>(c)] >= 0; }
};

// The characters of a secret: each valid UTF-8 character, and each byte
// that starts none on its own.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text.substr(i));
    const std::size_t size = c ? c->size : 1;
    out.push_back(text.substr(i, size));
    i += size;
  }
  return out;
}

bool all_ascii_alnum(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_alnum);
}

// The form of `secret` that `escape` writes of each character on its own.
template <typename Escape>
Pattern make_pattern(SecretKind kind, std::string_view secret, Escape&& escape) {
  Pattern p;
  p.kind = kind;
  const auto chars = characters(secret);
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const std::string written = escape(chars[k]);
    for (std::size_t b = 0; b < written.size(); ++b) {
      p.chars_before.push_back(static_cast<std::uint32_t>(k));
      p.starts.push_back(b == 0);
    }
    p.text += written;
  }
  p.chars_before.push_back(static_cast<std::uint32_t>(chars.size()));
  p.starts.push_back(true);
  if (kind == SecretKind::UserName) {
    p.rule = Rule::Name;
  } else if (chars.size() >= kSecretRunChars) {
    p.rule = Rule::Runs;
  } else {
    p.rule = kind == SecretKind::Password && all_ascii_alnum(secret) ? Rule::Word : Rule::Anywhere;
  }
  p.first.fill(-1);
  p.next.assign(p.text.size(), -1);
  for (std::size_t k = p.text.size(); k-- > 0;) {
    auto& first = p.first[static_cast<unsigned char>(p.text[k])];
    p.next[k] = first;
    first = static_cast<std::int32_t>(k);
  }
  return p;
}

std::string as_is(std::string_view c) {
  return std::string(c);
}

// A secret as `escape` writes it, ready to be looked for. A credential is
// matched without its padding, which a peer may leave off: a long one by
// its runs, which the padding does not change, a short one whole.
template <typename Escape>
Pattern secret_pattern(const Secret& secret, Escape&& escape) {
  if (secret.kind != SecretKind::Credential) return make_pattern(secret.kind, secret.text, escape);
  std::string_view unpadded = secret.text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  if (utf8_length(unpadded) >= kSecretRunChars) {
    return make_pattern(secret.kind, secret.text, escape);
  }
  Pattern p = make_pattern(secret.kind, unpadded, escape);
  p.padding = secret.text.size() - unpadded.size();
  return p;
}

// The patterns of peer texts: each secret as it is.
void add_peer_patterns(std::span<const Secret> secrets, std::vector<Pattern>& out) {
  for (const Secret& secret : secrets) {
    Pattern p = secret_pattern(secret, as_is);
    if (!p.text.empty()) out.push_back(std::move(p));
  }
}

// The patterns of written texts: each password and credential as it is and
// as each of our escapers writes it, every form once.
void add_written_patterns(std::span<const Secret> secrets, std::vector<Pattern>& out) {
  using Escape = std::string (*)(std::string_view);
  static constexpr Escape kForms[] = {
      as_is,
      [](std::string_view c) { return escape_control(c, SIZE_MAX); },
      [](std::string_view c) {
        const std::string quoted = debug_quote(c);
        return quoted.substr(1, quoted.size() - 2);
      },
      [](std::string_view c) {
        std::string quoted;
        append_json_string(quoted, c);
        return quoted.substr(1, quoted.size() - 2);
      },
      // The JSON library quotes the text it stopped at with each control
      // character as "<U+0009>"; what passes on to a line is then escaped.
      [](std::string_view c) {
        if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x20) {
          return fmt::format("<U+{:04X}>", static_cast<unsigned>(c[0]));
        }
        return escape_control(c, SIZE_MAX);
      },
  };
  for (const Secret& secret : secrets) {
    if (secret.kind == SecretKind::UserName) continue;
    const std::size_t from = out.size();
    for (const Escape escape : kForms) {
      Pattern p = secret_pattern(secret, escape);
      if (p.text.empty()) continue;
      const bool known = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                                     [&](const Pattern& q) { return q.text == p.text; });
      if (!known) out.push_back(std::move(p));
    }
  }
}

// A sequence of view bytes to look in: the view itself, or the view with
// blanks and line breaks left out (`map` gives each byte's place in the view).
struct Haystack {
  std::string_view bytes;
  const std::vector<std::uint32_t>* map = nullptr;
  std::size_t at(std::size_t i) const { return map ? (*map)[i] : i; }
};

void add_range(const View& view, const Haystack& hay, std::size_t from, std::size_t to,
               Ranges& ranges) {
  ranges.emplace_back(view.unit(hay.at(from)).begin, view.unit(hay.at(to - 1)).end);
}

// Every maximal common run of the haystack and the pattern that starts in
// [from, to) and holds kSecretRunChars whole characters or more; a run is
// trimmed to whole characters of the secret.
void match_runs(const View& view, const Haystack& hay, const Pattern& p, std::size_t from,
                std::size_t to, Ranges& ranges) {
  const std::string_view h = hay.bytes;
  const std::string_view s = p.text;
  std::size_t checked = from;  // up to here runs may start
  for (std::size_t i = from; i < to; ++i) {
    // A run takes only bytes the secret holds, and kSecretRunChars
    // characters take at least as many bytes.
    if (i >= checked) {
      std::size_t held = i;
      while (held < h.size() && held - i < kSecretRunChars && p.holds(h[held])) ++held;
      if (held - i < kSecretRunChars) {
        i = held;
        continue;
      }
      checked = held;
    }
    for (std::int32_t at = p.first[static_cast<unsigned char>(h[i])]; at >= 0;
         at = p.next[static_cast<std::size_t>(at)]) {
      const auto k = static_cast<std::size_t>(at);
      // Only where the run starts: a later start lies inside it.
      if (i > 0 && k > 0 && h[i - 1] == s[k - 1]) continue;
      std::size_t n = 1;
      while (i + n < h.size() && k + n < s.size() && h[i + n] == s[k + n]) ++n;
      std::size_t k0 = k;
      std::size_t k1 = k + n;
      while (k0 < k1 && !p.starts[k0]) ++k0;
      while (k1 > k0 && !p.starts[k1]) --k1;
      if (p.chars_before[k1] - p.chars_before[k0] >= kSecretRunChars) {
        add_range(view, hay, i + (k0 - k), i + (k1 - k), ranges);
      }
    }
  }
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the byte at `i` of `h` (if any) keeps a short password that ends
// or starts beside it from being a word of its own: a letter or digit, or a
// "." or "," between digits, as in a number ("1234.5", "1,234"). Between
// other characters they only part words ("USER,pass,rpc", "pass.Retry").
bool joins_word(std::string_view h, std::size_t i) {
  if (i >= h.size()) return false;
  if (is_ascii_alnum(h[i])) return true;
  if (h[i] != '.' && h[i] != ',') return false;
  return i > 0 && i + 1 < h.size() && is_ascii_digit(h[i - 1]) && is_ascii_digit(h[i + 1]);
}

// Every whole occurrence that starts in [from, to), as the pattern's rule
// allows.
void match_whole(const View& view, const Haystack& hay, const Pattern& p, std::size_t from,
                 std::size_t to, Ranges& ranges) {
  const std::string_view h = hay.bytes;
  const std::size_t size = p.text.size();
  const std::string_view window = h.substr(from, std::min(h.size(), to + size - 1) - from);
  for (std::size_t at = window.find(p.text); at != std::string_view::npos;
       at = window.find(p.text, at + 1)) {
    const std::size_t i = from + at;
    const std::size_t end = i + size;
    if (p.rule == Rule::Name &&
        ((i > 0 && is_ascii_alnum(h[i - 1])) || (end < h.size() && is_ascii_alnum(h[end])))) {
      continue;
    }
    if (p.rule == Rule::Word && ((i > 0 && joins_word(h, i - 1)) || joins_word(h, end))) {
      continue;
    }
    std::size_t last = end;
    while (last < h.size() && last - end < p.padding && h[last] == '=') ++last;
    add_range(view, hay, i, last, ranges);
  }
}

void match_in(const View& view, const Haystack& hay, const Pattern& p, std::size_t from,
              std::size_t to, Ranges& ranges) {
  if (p.rule == Rule::Runs) {
    match_runs(view, hay, p, from, to, ranges);
  } else {
    match_whole(view, hay, p, from, to, ranges);
  }
}

// On a decoded level, only around what it decoded: a match that holds none
// of those bytes, and has none beside it, stood a level before. `places`
// are haystack positions in order; each is looked at with what lies within
// a pattern's length of it.
void match_near(const View& view, const Haystack& hay, const Pattern& p,
                const std::vector<std::uint32_t>& places, Ranges& ranges) {
  const std::size_t reach = p.text.size() + 1;
  std::size_t from = 0;
  std::size_t to = 0;  // the window gathered so far, [from, to)
  for (const std::uint32_t place : places) {
    const std::size_t lo = place > reach ? place - reach : 0;
    const std::size_t hi = std::min(hay.bytes.size(), place + reach);
    if (lo > to) {
      if (to > from) match_in(view, hay, p, from, to, ranges);
      from = lo;
    }
    to = std::max(to, hi);
  }
  if (to > from) match_in(view, hay, p, from, to, ranges);
}

bool is_wrap(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void match_secrets(const View& view, std::span<const Pattern> patterns, Ranges& ranges) {
  if (patterns.empty()) return;
  const Haystack whole{view.bytes};
  std::vector<std::uint32_t> places;
  for (const Pattern& p : patterns) {
    if (!view.decoded) {
      match_in(view, whole, p, 0, view.bytes.size(), ranges);
      continue;
    }
    places.clear();
    for (const std::uint32_t at : view.fresh) {
      if (p.rule != Rule::Runs && p.rule != Rule::Anywhere) {
        places.push_back(at);  // a new neighbour may make a word
      } else if (p.holds(view.bytes[at])) {
        places.push_back(at);
      }
    }
    match_near(view, whole, p, places, ranges);
  }

  // Base64 wrapped in lines reads on across the breaks. On a decoded level
  // that only matters near a decoded break or a decoded byte of base64.
  const auto joins = [&](const Pattern& p) {
    return p.kind == SecretKind::Credential &&
           (!view.decoded || std::any_of(view.fresh.begin(), view.fresh.end(), [&](auto at) {
             return is_wrap(view.bytes[at]) || p.holds(view.bytes[at]);
           }));
  };
  if (std::none_of(patterns.begin(), patterns.end(), joins) ||
      std::none_of(view.bytes.begin(), view.bytes.end(), is_wrap)) {
    return;
  }
  std::string unwrapped;
  std::vector<std::uint32_t> map;
  unwrapped.reserve(view.bytes.size());
  map.reserve(view.bytes.size());
  for (std::size_t i = 0; i < view.bytes.size(); ++i) {
    if (is_wrap(view.bytes[i])) continue;
    unwrapped += view.bytes[i];
    map.push_back(static_cast<std::uint32_t>(i));
  }
  if (map.empty()) return;
  const Haystack joined{unwrapped, &map};
  for (const Pattern& p : patterns) {
    if (p.kind != SecretKind::Credential) continue;
    if (!view.decoded) {
      match_in(view, joined, p, 0, unwrapped.size(), ranges);
      continue;
    }
    // A decoded break joins what stands around it.
    places.clear();
    for (const std::uint32_t at : view.fresh) {
      if (!is_wrap(view.bytes[at]) && !p.holds(view.bytes[at])) continue;
      const auto joined_at =
          static_cast<std::uint32_t>(std::lower_bound(map.begin(), map.end(), at) - map.begin());
      if (places.empty() || places.back() != joined_at) places.push_back(joined_at);
    }
    match_near(view, joined, p, places, ranges);
  }
}

bool ascii_equal_nocase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(lower.begin(), lower.end(), text.begin(), [](char l, char c) {
           return l == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
         });
}

// The value of any echoed Authorization header, whatever its scheme: after
// "Authorization:" (or the JSON member "Authorization": ...) up to a line
// end or the quote that closes it. Read on the most decoded view, where a
// quote escaped once more than the one that opened the value ("\"" inside
// "...") is part of the value.
void match_authorization(const View& view, Ranges& ranges) {
  constexpr std::string_view kName = "authorization";
  const std::string_view b = view.bytes;
  const auto skip_blanks = [&](std::size_t at) {
    while (at < b.size() && (b[at] == ' ' || b[at] == '\t')) ++at;
    return at;
  };
  for (std::size_t i = 0; i + kName.size() <= b.size(); ++i) {
    if (b[i] != 'a' && b[i] != 'A') continue;
    if (!ascii_equal_nocase(b.substr(i, kName.size()), kName)) continue;
    std::size_t at = i + kName.size();
    if (at < b.size() && b[at] == '"') ++at;
    at = skip_blanks(at);
    if (at >= b.size() || b[at] != ':') continue;
    std::uint16_t depth = view.unit(at).depth;
    at = skip_blanks(at + 1);
    if (at < b.size() && b[at] == '"') depth = view.unit(at++).depth;
    std::size_t end = at;
    while (end < b.size() && b[end] != '\r' && b[end] != '\n' &&
           !(b[end] == '"' && view.unit(end).depth <= depth)) {
      ++end;
    }
    if (end > at) ranges.emplace_back(view.unit(at).begin, view.unit(end - 1).end);
    i = end == at ? i : end - 1;
  }
}

// The views of one text, kept per thread so that a text costs no
// allocation once a few have been read.
struct Views {
  View current;
  View next;
};

Views& thread_views() {
  thread_local Views views;
  return views;
}

// Every range of `text` that shows a secret of `patterns`, in any of the
// text's decoded views; with `authorization`, the value of any echoed
// Authorization header too. Sorted, overlapping and touching ones merged.
Ranges secret_ranges(std::string_view text, std::span<const Pattern> patterns, bool authorization) {
  Ranges ranges;
  Views& views = thread_views();
  View* view = &views.current;
  View* next = &views.next;
  view->bytes.assign(text);
  view->units.clear();
  view->fresh.clear();
  view->decoded = false;
  // Every level is searched: a secret that holds "\n" or "%41" itself
  // reads as it is only before the level that decodes it.
  match_secrets(*view, patterns, ranges);
  for (std::size_t level = 1; level <= kMaxDecodeLevels; ++level) {
    if (!decode_once(*view, *next)) break;
    std::swap(view, next);
    match_secrets(*view, patterns, ranges);
  }
  if (authorization) match_authorization(*view, ranges);

  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  // A large text leaves its views' room to the next one, not for good.
  constexpr std::size_t kKeptBytes = 64 * 1024;
  if (views.current.bytes.capacity() > kKeptBytes) views.current = View{};
  if (views.next.bytes.capacity() > kKeptBytes) views.next = View{};
  return merged;
}

// ---------------------------------------------------------------------------
// The process's secrets.

struct Prepared {
  std::vector<Secret> list;
  std::vector<Pattern> peer;
  std::vector<Pattern> written;
  // The bytes a written text needs for a match: those of the forms, and
  // those that start an escape that may decode to one.
  std::array<bool, 256> written_bytes{};
};

struct ProcessSecrets {
  std::mutex mutex;
  std::shared_ptr<const Prepared> prepared = std::make_shared<Prepared>();
  // Whether a written line has anything to be matched against: read
  // without the lock, so that a process without secrets pays nothing.
  std::atomic<bool> any_written{false};
};

ProcessSecrets& process_store() {
  static ProcessSecrets store;
  return store;
}

std::shared_ptr<const Prepared> prepared_secrets() {
  auto& store = process_store();
  const std::lock_guard lock(store.mutex);
  return store.prepared;
}

std::string url_safe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

BlankedText blank_with(std::string_view text, std::size_t max_bytes,
                       std::span<const Pattern> patterns) {
  // Only the head is read: blanks only shorten it, so four times what is
  // shown leaves room for many, and what is read ahead is never shown.
  const std::size_t window =
      std::min(text.size(), 4 * std::min(max_bytes, text.size()) + kReadAhead);
  const bool cut = window < text.size();
  const std::size_t shown = cut ? window - kReadAhead : window;

  BlankedText out;
  out.cut = cut;
  std::size_t at = 0;
  for (const auto& [begin, end] : secret_ranges(text.substr(0, window), patterns, true)) {
    if (begin >= shown) break;
    out.text.append(text.substr(at, begin - at));
    out.text += kBlank;
    at = end;
  }
  if (at < shown) out.text.append(text.substr(at, shown - at));
  return out;
}

// Each range widened to whole escapes and characters of a JSON string's
// inside, so that no blank leaves half an escape behind. Ranges in order.
void whole_json_escapes(std::string_view text, Ranges& ranges) {
  std::size_t token = 0;  // the start of the escape or character at hand
  const auto token_end = [&](std::size_t at) {
    std::size_t size = 1;
    if (text[at] == '\\') {
      size = at + 1 < text.size() && text[at + 1] == 'u' ? 6 : 2;
    } else if (const auto c = decode_utf8(text.substr(at))) {
      size = c->size;
    }
    return std::min(at + size, text.size());
  };
  for (auto& [begin, end] : ranges) {
    while (token < text.size() && token_end(token) <= begin) token = token_end(token);
    begin = std::min(begin, token);
    while (token < text.size() && token_end(token) < end) token = token_end(token);
    if (token < text.size()) end = std::max(end, token_end(token));
  }
}

std::string blank_written(std::string_view text, std::span<const Pattern> patterns, WrittenAs as) {
  Ranges ranges = secret_ranges(text, patterns, false);
  if (as == WrittenAs::JsonString) whole_json_escapes(text, ranges);
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    if (end <= at) continue;
    out.append(text.substr(at, std::max(begin, at) - at));
    out += kBlank;
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::vector<Secret> password_secrets(const std::optional<std::string>& password) {
  if (!password || utf8_length(*password) < kShortestLookedForPassword) return {};
  return {Secret{SecretKind::Password, *password}};
}

std::vector<Secret> basic_login_secrets(const std::optional<std::string>& user,
                                        const std::optional<std::string>& password) {
  std::vector<Secret> secrets = password_secrets(password);
  if (user && !user->empty()) secrets.push_back({SecretKind::UserName, *user});
  if (user && password) {
    const std::string credential = base64(*user + ":" + *password);
    secrets.push_back({SecretKind::Credential, credential});
    if (std::string safe = url_safe(credential); safe != credential) {
      secrets.push_back({SecretKind::Credential, std::move(safe)});
    }
  }
  return secrets;
}

void add_process_secrets(std::span<const Secret> secrets) {
  auto& store = process_store();
  const std::lock_guard lock(store.mutex);
  std::vector<Secret> list = store.prepared->list;
  const std::size_t before = list.size();
  for (const Secret& secret : secrets) {
    if (secret.text.empty() || list.size() >= kMaxProcessSecrets) continue;
    if (std::find(list.begin(), list.end(), secret) == list.end()) list.push_back(secret);
  }
  if (list.size() == before) return;
  auto prepared = std::make_shared<Prepared>();
  prepared->list = std::move(list);
  add_peer_patterns(prepared->list, prepared->peer);
  add_written_patterns(prepared->list, prepared->written);
  for (const Pattern& p : prepared->written) {
    for (const char c : p.text) prepared->written_bytes[static_cast<unsigned char>(c)] = true;
  }
  for (std::size_t c = 0; c < 256; ++c) prepared->written_bytes[c] |= kEscapeStart[c];
  store.any_written.store(!prepared->written.empty(), std::memory_order_release);
  store.prepared = std::move(prepared);
}

std::shared_ptr<const std::vector<Secret>> process_secrets() {
  auto prepared = prepared_secrets();
  return {prepared, &prepared->list};
}

void forget_process_secrets() {
  auto& store = process_store();
  const std::lock_guard lock(store.mutex);
  store.prepared = std::make_shared<Prepared>();
  store.any_written.store(false, std::memory_order_release);
}

BlankedText blank_secrets(std::string_view text, std::size_t max_bytes,
                          std::span<const Secret> secrets) {
  std::vector<Pattern> patterns;
  add_peer_patterns(secrets, patterns);
  return blank_with(text, max_bytes, patterns);
}

BlankedText blank_secrets(std::string_view text, std::size_t max_bytes) {
  const auto prepared = prepared_secrets();
  return blank_with(text, max_bytes, prepared->peer);
}

namespace {

std::string escaped_peer_text(const BlankedText& blanked, std::size_t max_bytes) {
  std::string out = escape_control(blanked.text, max_bytes);
  if (blanked.cut && !out.ends_with(kEllipsis)) out += kEllipsis;
  return out;
}

}  // namespace

std::string peer_text_with(std::string_view text, std::span<const Secret> secrets,
                           std::size_t max_bytes) {
  return escaped_peer_text(blank_secrets(text, max_bytes, secrets), max_bytes);
}

std::string peer_text(std::string_view text, std::size_t max_bytes) {
  return escaped_peer_text(blank_secrets(text, max_bytes), max_bytes);
}

std::optional<std::string> written_without_secrets(std::string_view text, WrittenAs as) {
  auto& store = process_store();
  if (!store.any_written.load(std::memory_order_acquire)) return std::nullopt;
  const auto prepared = prepared_secrets();
  const bool may_hold = std::any_of(text.begin(), text.end(), [&](char c) {
    return prepared->written_bytes[static_cast<unsigned char>(c)];
  });
  if (!may_hold || prepared->written.empty()) return std::nullopt;
  std::string blanked = blank_written(text, prepared->written, as);
  if (blanked == text) return std::nullopt;
  return blanked;
}

void blank_written_secrets(std::string& text, WrittenAs as) {
  if (auto blanked = written_without_secrets(text, as)) text = std::move(*blanked);
}

std::string blank_written_secrets_with(std::string_view text, std::span<const Secret> secrets,
                                       WrittenAs as) {
  std::vector<Pattern> patterns;
  add_written_patterns(secrets, patterns);
  return blank_written(text, patterns, as);
}

}  // namespace drovik
