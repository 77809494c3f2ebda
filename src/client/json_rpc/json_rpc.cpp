#include "client/json_rpc/json_rpc.h"

#include "json/bounded_json.h"

namespace drovik::client {
namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// Past the string that opens at `at` (its quote), or npos when it never ends.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value that starts at `at`, or npos. Nested values are skipped by
// counting brackets, so no depth of nesting costs more than its bytes.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           !is_json_space(text[at])) {
      ++at;
    }
    return at;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool key_is(std::string_view quoted, std::string_view name) {
  const std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  // A peer's key may be long and malformed: read as any peer text is, and
  // no longer than the name it may be.
  const json::JsonBudget budget{
      .max_depth = 1, .max_values = 1, .max_items = 1, .max_string_bytes = name.size()};
  const auto key = json::parse_bounded_json(quoted, budget);
  return key && key->is_string() && key->get_ref<const std::string&>() == name;
}

}  // namespace

std::optional<nlohmann::json> json_rpc_result(nlohmann::json&& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("result");
  if (it == reply.end()) return std::nullopt;
  return std::move(*it);
}

std::optional<std::string_view> raw_json_member(std::string_view text, std::string_view name) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  at = skip_space(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    const std::size_t end = value_end(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    if (key_is(key, name)) found = text.substr(at, end - at);
    at = skip_space(text, end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  return found;
}

}  // namespace drovik::client
