// The wording of a failed host name lookup, the same for every connection and
// listener that resolves a name.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace drovik {

inline constexpr std::string_view kNoAddressText = "could not resolve to any address";

// The error of a finished lookup, empty when it found addresses. A name with no
// address reads the same whether the resolver says "not found" or hands back
// an empty list; other failures keep the resolver's text.
inline std::string lookup_error_text(const boost::system::error_code& ec, bool empty) {
  if (ec == boost::asio::error::host_not_found || (!ec && empty)) {
    return std::string(kNoAddressText);
  }
  return ec ? ec.message() : std::string();
}

}  // namespace drovik
