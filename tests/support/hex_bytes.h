// Hex literals for known-answer tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/text.h"

namespace drovik::test {

// Bytes of a hex literal; spaces are ignored so vectors can be copied as printed.
inline std::vector<uint8_t> hex_bytes(std::string_view text) {
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\n') compact.push_back(ch);
  }
  std::vector<uint8_t> out(compact.size() / 2);
  DROVIK_CHECK(compact.size() % 2 == 0 && from_hex(compact, out.data(), out.size()));
  return out;
}

// The hex text of a hash, as known answers print it.
inline std::string hash_hex(std::span<const uint8_t> bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace drovik::test
