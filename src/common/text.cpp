#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace drovik {
namespace {

bool is_control(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

// The default-ignorable code points: a terminal shows them as nothing, so a
// text holding one between the characters of a word reads as that word. In
// peer text they are escaped, as control characters are. This takes in the
// bidirectional embeddings, overrides, isolates and marks, which would let a
// peer reorder how the rest of a line reads.
bool is_default_ignorable(unsigned cp) {
  return cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
         cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// Characters a diagnostic shows escaped besides controls: those that print
// as nothing and the line and paragraph separators.
bool is_invisible(unsigned cp) {
  return is_default_ignorable(cp) || cp == 0x2028 || cp == 0x2029;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The two-character escape of line feed, carriage return and tab, else nullptr.
const char* short_escape(unsigned cp) {
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len;
  char32_t min_cp;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min_cp = 0x80;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min_cp = 0x800;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min_cp = 0x10000;
    cp = b0 & 0x07;
  } else
    return std::nullopt;
  if (len > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text.substr(i));
    if (!c) return false;
    i += c->size;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto c = decode_utf8(text.substr(i));
    i += c ? c->size : 1;
  }
  return count;
}

std::string escape_control(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.size() >= max_bytes) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    const auto c = decode_utf8(text.substr(i));
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const unsigned cp = c->code_point;
    const std::size_t len = c->size;
    if (is_control(cp)) {
      const char* escape = short_escape(cp);
      out += escape != nullptr ? std::string(escape) : fmt::format("\\x{:02x}", cp);
    } else if (is_default_ignorable(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string debug_quote(std::string_view text, std::size_t max_bytes) {
  std::string out = "\"";
  std::string escaped;  // a "\u{...}" escape
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = decode_utf8(text.substr(i));
    const unsigned cp = c ? c->code_point : 0xFFFD;
    const std::size_t len = c ? c->size : 1;
    std::string_view piece;
    if (!c) {
      piece = "\\u{fffd}";
    } else if (cp == '"') {
      piece = "\\\"";
    } else if (cp == '\\') {
      piece = "\\\\";
    } else if (cp == 0) {
      piece = "\\0";
    } else if (const char* escape = short_escape(cp)) {
      piece = escape;
    } else if (is_control(cp) || is_invisible(cp)) {
      escaped = fmt::format("\\u{{{:x}}}", cp);
      piece = escaped;
    } else {
      piece = text.substr(i, len);
    }
    if (out.size() - 1 + piece.size() > max_bytes) {
      out += "\xE2\x80\xA6";
      break;
    }
    out += piece;
    i += len;
  }
  out += '"';
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (const auto ch = decode_utf8(text.substr(i))) {
        out.append(text.substr(i, ch->size));
        i += ch->size;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no character
        ++i;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<HexFault> decode_hex_into(std::string_view hex, unsigned char* out) {
  if (hex.size() % 2 != 0) return HexFault{HexFault::Kind::OddLength, 0};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_nibble(hex[i]) < 0) return HexFault{HexFault::Kind::InvalidCharacter, i};
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out[i / 2] = static_cast<unsigned char>(hex_nibble(hex[i]) << 4 | hex_nibble(hex[i + 1]));
  }
  return std::nullopt;
}

bool from_hex(std::string_view hex, unsigned char* out, std::size_t out_size) {
  return hex.size() == out_size * 2 && !decode_hex_into(hex, out);
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    if (!c || !is_white_space(c->code_point)) break;
    text.remove_prefix(c->size);
  }
  while (!text.empty()) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = decode_utf8(text.substr(start));
    if (!c || c->size != text.size() - start || !is_white_space(c->code_point)) break;
    text.remove_suffix(c->size);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string hide_url_credentials(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(url.substr(0, start)).append(url.substr(at + 1));
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto byte = k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u;
      group = (group << 8) | byte;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace drovik
