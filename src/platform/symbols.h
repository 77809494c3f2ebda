// Binding of a driver library's functions to typed pointers.
#pragma once

#include <string_view>

#include "common/status.h"
#include "platform/dynamic_library.h"

namespace drovik::platform {

// Stores the address of `symbol` in `out`; an error naming the symbol when the
// library does not export it (`out` is then unchanged).
template <typename Fn>
Status bind_symbol(const DynamicLibrary& library, std::string_view symbol, Fn& out) {
  auto address = library.symbol_as<Fn>(symbol);
  if (!address) return std::move(address).error();
  out = *address;
  return ok_status();
}

}  // namespace drovik::platform
