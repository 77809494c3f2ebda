#include "common/peer_text.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace drovik {
namespace {

constexpr std::string_view kBlank = "***";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// How many times a text is decoded at most. Each JSON level doubles the
// backslashes, so this covers every JSON depth that fits the bytes read, and
// as many levels of percent escapes and entities as anyone writes.
constexpr std::size_t kMaxDecodeLevels = 16;

// Bytes read past what is shown, so that a secret that starts in the shown
// part is matched with what follows it.
constexpr std::size_t kReadAhead = 2048;

// Most secrets kept for the process: its few logins, each in a few forms.
constexpr std::size_t kMaxProcessSecrets = 64;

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
  std::vector<Unit> units;  // one per byte
};

void append_utf8(char32_t cp, std::string& out) {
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

// A decoded escape: its bytes and how many bytes of the view it took.
struct Decoded {
  std::string bytes;
  std::size_t size = 0;
};

// "\n", "\/", "\u00e9" (either case, a pair beyond the BMP), and "\x3a" as
// JavaScript and Python write it. A lone surrogate is no character.
std::optional<Decoded> backslash_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  const char e = text[at + 1];
  if (e == '"' || e == '\\' || e == '/' || e == '\'') return Decoded{std::string(1, e), 2};
  if (const auto k = std::string_view("bfnrt").find(e); k != std::string_view::npos) {
    return Decoded{std::string(1, "\b\f\n\r\t"[k]), 2};
  }
  if (e == 'x') {
    const auto byte = hex_at(text, at + 2, 2);
    if (!byte) return std::nullopt;
    return Decoded{std::string(1, static_cast<char>(*byte)), 4};
  }
  if (e != 'u') return std::nullopt;
  const auto unit = hex_at(text, at + 2, 4);
  if (!unit) return std::nullopt;
  Decoded out;
  if (*unit >= 0xD800 && *unit < 0xDC00) {
    if (text.substr(at + 6, 2) != "\\u") return std::nullopt;
    const auto low = hex_at(text, at + 8, 4);
    if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
    append_utf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), out.bytes);
    out.size = 12;
    return out;
  }
  if (*unit >= 0xDC00 && *unit < 0xE000) return std::nullopt;
  append_utf8(*unit, out.bytes);
  out.size = 6;
  return out;
}

std::optional<Decoded> percent_escape(std::string_view text, std::size_t at) {
  const auto byte = hex_at(text, at + 1, 2);
  if (!byte) return std::nullopt;
  return Decoded{std::string(1, static_cast<char>(*byte)), 3};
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

// "&quot;", "&#39;", "&#x2F;" (a numeric one also without its ";", as
// browsers read it).
std::optional<Decoded> html_entity(std::string_view text, std::size_t at) {
  std::size_t k = at + 1;
  Decoded out;
  if (k < text.size() && text[k] == '#') {
    ++k;
    const bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
    if (hex) ++k;
    const std::size_t digits_start = k;
    char32_t cp = 0;
    while (k < text.size() && k - digits_start < 8) {
      const int digit = hex                                  ? hex_nibble(text[k])
                        : (text[k] >= '0' && text[k] <= '9') ? text[k] - '0'
                                                             : -1;
      if (digit < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      ++k;
    }
    if (k == digits_start || !is_scalar(cp)) return std::nullopt;
    if (k < text.size() && text[k] == ';') ++k;
    append_utf8(cp, out.bytes);
    out.size = k - at;
    return out;
  }
  while (k < text.size() && k - at <= 13 && is_ascii_alnum(text[k])) ++k;
  if (k >= text.size() || text[k] != ';') return std::nullopt;
  const auto cp = named_entity(text.substr(at + 1, k - at - 1));
  if (!cp) return std::nullopt;
  append_utf8(*cp, out.bytes);
  out.size = k + 1 - at;
  return out;
}

// The view with one more level of escapes read; false when it holds none.
bool decode_once(const View& in, View& out) {
  out.bytes.clear();
  out.units.clear();
  bool changed = false;
  const std::string_view text = in.bytes;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<Decoded> decoded;
    switch (text[i]) {
      case '\\':
        decoded = backslash_escape(text, i);
        break;
      case '%':
        decoded = percent_escape(text, i);
        break;
      case '&':
        decoded = html_entity(text, i);
        break;
      default:
        break;
    }
    if (!decoded) {
      out.bytes += text[i];
      out.units.push_back(in.units[i]);
      ++i;
      continue;
    }
    std::uint16_t depth = 0;
    for (std::size_t k = i; k < i + decoded->size; ++k) {
      depth = std::max(depth, in.units[k].depth);
    }
    const Unit unit{in.units[i].begin, in.units[i + decoded->size - 1].end,
                    static_cast<std::uint16_t>(depth + 1)};
    out.bytes += decoded->bytes;
    out.units.insert(out.units.end(), decoded->bytes.size(), unit);
    i += decoded->size;
    changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Matching.

// Raw byte ranges [begin, end) to blank.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// A secret ready to be looked for.
struct Pattern {
  SecretKind kind;
  std::string_view text;
  std::vector<std::uint16_t> chars_before;  // characters that start before each byte
  std::size_t chars = 0;
  bool runs = false;              // any run of kSecretRunChars characters, else whole
  std::array<bool, 256> holds{};  // the bytes it holds, to pass others by at once
};

Pattern prepare(const Secret& secret) {
  Pattern p{secret.kind, secret.text, {}, 0, false};
  p.chars_before.resize(secret.text.size() + 1);
  for (std::size_t k = 0; k < secret.text.size(); ++k) {
    p.chars_before[k] = static_cast<std::uint16_t>(p.chars);
    if ((static_cast<unsigned char>(secret.text[k]) & 0xC0) != 0x80) ++p.chars;
  }
  p.chars_before[secret.text.size()] = static_cast<std::uint16_t>(p.chars);
  for (const char c : secret.text) p.holds[static_cast<unsigned char>(c)] = true;
  p.runs = secret.kind != SecretKind::UserName && p.chars >= kSecretRunChars;
  return p;
}

// A sequence of view bytes to look in: the view itself, or the view with
// blanks and line breaks left out (`map` gives each byte's unit).
struct Haystack {
  std::string_view bytes;
  const std::vector<std::uint32_t>* map = nullptr;
  std::size_t unit(std::size_t i) const { return map ? (*map)[i] : i; }
};

void add_range(const View& view, const Haystack& hay, std::size_t from, std::size_t to,
               Ranges& ranges) {
  ranges.emplace_back(view.units[hay.unit(from)].begin, view.units[hay.unit(to - 1)].end);
}

// Every maximal common run of the haystack and the secret that holds
// kSecretRunChars characters or more.
void match_runs(const View& view, const Haystack& hay, const Pattern& p, Ranges& ranges) {
  const std::string_view h = hay.bytes;
  const std::string_view s = p.text;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (!p.holds[static_cast<unsigned char>(h[i])]) continue;
    for (std::size_t k = s.find(h[i]); k != std::string_view::npos; k = s.find(h[i], k + 1)) {
      // Only where the run starts: a later start lies inside it.
      if (i > 0 && k > 0 && h[i - 1] == s[k - 1]) continue;
      std::size_t n = 1;
      while (i + n < h.size() && k + n < s.size() && h[i + n] == s[k + n]) ++n;
      if (p.chars_before[k + n] - p.chars_before[k] >= kSecretRunChars) {
        add_range(view, hay, i, i + n, ranges);
      }
    }
  }
}

void match_whole(const View& view, const Haystack& hay, const Pattern& p, Ranges& ranges) {
  const std::string_view h = hay.bytes;
  for (std::size_t i = h.find(p.text); i != std::string_view::npos; i = h.find(p.text, i + 1)) {
    const std::size_t end = i + p.text.size();
    if (p.kind == SecretKind::UserName &&
        ((i > 0 && is_ascii_alnum(h[i - 1])) || (end < h.size() && is_ascii_alnum(h[end])))) {
      continue;
    }
    add_range(view, hay, i, end, ranges);
  }
}

bool is_wrap(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void match_secrets(const View& view, std::span<const Pattern> patterns, Ranges& ranges) {
  const Haystack whole{view.bytes};
  // Base64 wrapped in lines reads on across the breaks.
  std::string unwrapped;
  std::vector<std::uint32_t> map;
  const bool credentials = std::any_of(patterns.begin(), patterns.end(), [](const Pattern& p) {
    return p.kind == SecretKind::Credential;
  });
  if (credentials && std::any_of(view.bytes.begin(), view.bytes.end(), is_wrap)) {
    for (std::size_t i = 0; i < view.bytes.size(); ++i) {
      if (is_wrap(view.bytes[i])) continue;
      unwrapped += view.bytes[i];
      map.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const Haystack joined{unwrapped, &map};
  for (const Pattern& p : patterns) {
    const auto match = p.runs ? match_runs : match_whole;
    match(view, whole, p, ranges);
    if (p.kind == SecretKind::Credential && !map.empty()) match(view, joined, p, ranges);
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
    if (!ascii_equal_nocase(b.substr(i, kName.size()), kName)) continue;
    std::size_t at = i + kName.size();
    if (at < b.size() && b[at] == '"') ++at;
    at = skip_blanks(at);
    if (at >= b.size() || b[at] != ':') continue;
    std::uint16_t depth = view.units[at].depth;
    at = skip_blanks(at + 1);
    if (at < b.size() && b[at] == '"') depth = view.units[at++].depth;
    std::size_t end = at;
    while (end < b.size() && b[end] != '\r' && b[end] != '\n' &&
           !(b[end] == '"' && view.units[end].depth <= depth)) {
      ++end;
    }
    if (end > at) ranges.emplace_back(view.units[at].begin, view.units[end - 1].end);
    i = end == at ? i : end - 1;
  }
}

std::vector<Pattern> prepare_all(std::span<const Secret> secrets) {
  std::vector<Pattern> patterns;
  for (const Secret& secret : secrets) {
    if (!secret.text.empty()) patterns.push_back(prepare(secret));
  }
  return patterns;
}

// ---------------------------------------------------------------------------
// The process's secrets.

struct ProcessSecrets {
  std::mutex mutex;
  std::shared_ptr<const std::vector<Secret>> list = std::make_shared<std::vector<Secret>>();
};

ProcessSecrets& process_store() {
  static ProcessSecrets store;
  return store;
}

std::string url_safe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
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
  auto list = std::make_shared<std::vector<Secret>>(*store.list);
  for (const Secret& secret : secrets) {
    if (secret.text.empty() || list->size() >= kMaxProcessSecrets) continue;
    if (std::find(list->begin(), list->end(), secret) == list->end()) list->push_back(secret);
  }
  if (list->size() != store.list->size()) store.list = std::move(list);
}

std::shared_ptr<const std::vector<Secret>> process_secrets() {
  auto& store = process_store();
  const std::lock_guard lock(store.mutex);
  return store.list;
}

void forget_process_secrets() {
  auto& store = process_store();
  const std::lock_guard lock(store.mutex);
  store.list = std::make_shared<std::vector<Secret>>();
}

BlankedText blank_secrets(std::string_view text, std::size_t max_bytes,
                          std::span<const Secret> secrets) {
  // Only the head is read: blanks only shorten it, so four times what is
  // shown leaves room for many, and what is read ahead is never shown.
  const std::size_t window =
      std::min(text.size(), 4 * std::min(max_bytes, text.size()) + kReadAhead);
  const bool cut = window < text.size();
  const std::size_t shown = cut ? window - kReadAhead : window;

  View view;
  view.bytes.assign(text.substr(0, window));
  view.units.reserve(window);
  for (std::size_t i = 0; i < window; ++i) {
    view.units.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1), 0});
  }
  const std::vector<Pattern> patterns = prepare_all(secrets);
  Ranges ranges;
  // Every level is searched: a secret that holds "\n" or "%41" itself
  // reads as it is only before the level that decodes it.
  View next;
  for (std::size_t level = 0;; ++level) {
    match_secrets(view, patterns, ranges);
    if (level + 1 == kMaxDecodeLevels || !decode_once(view, next)) break;
    std::swap(view, next);
  }
  match_authorization(view, ranges);

  // Overlapping and touching ranges make one blank.
  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  BlankedText out;
  out.cut = cut;
  std::size_t at = 0;
  for (const auto& [begin, end] : merged) {
    if (begin >= shown) break;
    out.text.append(text.substr(at, begin - at));
    out.text += kBlank;
    at = end;
  }
  if (at < shown) out.text.append(text.substr(at, shown - at));
  return out;
}

std::string peer_text_with(std::string_view text, std::span<const Secret> secrets,
                           std::size_t max_bytes) {
  const BlankedText blanked = blank_secrets(text, max_bytes, secrets);
  std::string out = escape_control(blanked.text, max_bytes);
  if (blanked.cut && !out.ends_with(kEllipsis)) out += kEllipsis;
  return out;
}

std::string peer_text(std::string_view text, std::size_t max_bytes) {
  const auto secrets = process_secrets();
  return peer_text_with(text, *secrets, max_bytes);
}

}  // namespace drovik
