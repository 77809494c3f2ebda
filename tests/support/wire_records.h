// Node message bodies built by hand, record by record, for tests that send
// what no encoder would write: millions of empty elements, unknown fields,
// nesting millions deep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik::testing {

// The record `key` (its encoded key bytes) with `inner` as its
// length-delimited value.
inline std::string delimited(std::string_view key, const std::string& inner) {
  std::string out(key);
  std::size_t n = inner.size();
  do {
    out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  } while (n != 0);
  return out + inner;
}

// `n` copies of `record`. Large repeats in lambdas are built with this, not
// with std::string(n, c): clang tries to evaluate that as a constant there,
// for minutes and gigabytes.
inline std::string repeated(std::string_view record, std::size_t n) {
  std::string out;
  out.reserve(record.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += record;
  return out;
}

}  // namespace drovik::testing
