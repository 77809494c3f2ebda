// URL parsing, resolution and the transport rule for downloads.
//
// RFC 3986 parsing through libcurl's URL API. All functions are pure and
// thread-safe; errors carry the parser's reason.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace drovik::http {

// `text` as an absolute URL written back in normal form (scheme and host in
// lower case, an empty path as "/"). A text without a scheme fails with
// "relative URL without a base".
Expected<std::string> normalise_url(std::string_view text);

// `reference` resolved against the absolute URL `base`: an absolute
// reference stands for itself, a relative one replaces the path below base.
Expected<std::string> resolve_url(std::string_view base, std::string_view reference);

// Whether a download may use this absolute URL: https always; http only to a
// loopback host (127.0.0.0/8, ::1, localhost), which tests use.
bool transport_allowed(std::string_view url);

// The text of a refused transport, naming the URL.
std::string transport_refused_text(std::string_view url);

}  // namespace drovik::http
