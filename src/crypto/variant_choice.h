// Picking one instruction-set variant of a hash per process. Variants are
// listed portable first, fastest last; each names the processor features it
// needs. Every hash that has variants, whether a table of kernels or a path
// value, chooses through here.
#pragma once

#include <cstddef>

#include "crypto/cpu_features.h"

namespace drovik::crypto {

template <class T>
struct Variant {
  T value;
  unsigned needs;
};

// The variants this processor can run, in list order.
template <class T, std::size_t N>
std::size_t supported_variants(const Variant<T> (&all)[N], T* out, std::size_t max) {
  std::size_t n = 0;
  for (const auto& v : all) {
    if (n < max && cpu_has(v.needs)) out[n++] = v.value;
  }
  return n;
}

// The last (fastest) variant this processor can run; the first needs nothing.
template <class T, std::size_t N>
T fastest_variant(const Variant<T> (&all)[N]) {
  T found[N];
  return found[supported_variants(all, found, N) - 1];
}

// True when `value` is listed and this processor can run it.
template <class T, std::size_t N>
bool variant_supported(const Variant<T> (&all)[N], T value) {
  for (const auto& v : all) {
    if (v.value == value) return cpu_has(v.needs);
  }
  return false;
}

}  // namespace drovik::crypto
