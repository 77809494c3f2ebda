// Typed reads of `JsonNode` values for strict record readers, with error
// texts that name what was found and where (" at line L column C").
//
// Holds a view of the parsed text, which must outlive it. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "json/json.h"

namespace drovik::json {

class JsonFieldReader {
 public:
  explicit JsonFieldReader(std::string_view text) : text_(text) {}

  Error at(std::string_view message, std::size_t offset) const {
    return Error{with_position(message, text_, offset)};
  }
  Error invalid_type(const JsonNode& node, std::string_view expected) const {
    return at(fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected),
              node.end);
  }

  Expected<std::string> string(const JsonNode& node) const {
    if (!node.is_string()) return invalid_type(node, "a string");
    return node.text;
  }
  // `null` is absent.
  Expected<std::optional<std::string>> optional_string(const JsonNode& node) const {
    if (node.is_null()) return std::optional<std::string>();
    auto value = string(node);
    if (!value) return std::move(value).error();
    return std::optional<std::string>(std::move(*value));
  }
  // The one member `name` of a one-member record `record`: from the object
  // form (a repeated member is an error), or the array form's only element.
  // nullptr when absent or the array is empty.
  Expected<const JsonNode*> only_member(const JsonNode& root, std::string_view name,
                                        std::string_view record) const {
    if (root.is_array()) {
      if (root.children.size() > 1)
        return at(fmt::format("trailing characters: invalid length {}, expected 1 element",
                              root.children.size()),
                  root.end);
      return root.children.empty() ? nullptr : &root.children[0];
    }
    if (!root.is_object()) return invalid_type(root, fmt::format("struct {}", record));
    const JsonNode* found = nullptr;
    for (const auto& member : root.children) {
      if (member.key != name) continue;
      if (found != nullptr) return at(fmt::format("duplicate field `{}`", name), member.key_end);
      found = &member;
    }
    return found;
  }

  Expected<std::uint64_t> u64(const JsonNode& node) const {
    if (node.kind == JsonKind::Unsigned) return node.unsigned_value;
    if (node.kind == JsonKind::Integer) {
      if (node.integer >= 0) return static_cast<std::uint64_t>(node.integer);
      return at(fmt::format("invalid value: integer `{}`, expected u64", node.integer), node.end);
    }
    return invalid_type(node, "u64");
  }

 private:
  std::string_view text_;
};

}  // namespace drovik::json
