/*
 * Parses, rewrites and judges URLs with libcurl's URL API. Each function that parses makes its own
 * CURLU handle, freed when it returns, so calls share no state. normalise_url and resolve_url both
 * finish in written, which lowers the host and prints the handle back as text; transport_allowed
 * takes only the scheme and host from it. Parser failures become lower-case error texts, except in
 * transport_allowed, where they count as a no.
 */
#include "http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "common/text.h"

namespace drovik::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get, which must be released with curl_free; the text is
// copied into a std::string before this goes out of scope.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Schemes libcurl cannot transfer still parse, so judging the scheme is left to transport_allowed;
// characters such as spaces are percent-encoded.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

bool has_scheme(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    // Such a character before the first colon means there is no scheme: in a/b:c the slash ends
    // the search, so the colon does not count.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Error parse_error(CURLUcode code) {
  return Error{ascii_lower(curl_url_strerror(code))};
}

// Host names compare case-insensitively; the normal form is lower case.
Expected<std::string> written(CURLU* url) {
  {
    CurlText host;
    if (curl_url_get(url, CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text != nullptr) {
      const std::string lower = ascii_lower(host.text);
      curl_url_set(url, CURLUPART_HOST, lower.c_str(), 0);
    }
  }
  CurlText out;
  if (auto rc = curl_url_get(url, CURLUPART_URL, &out.text, 0); rc != CURLUE_OK)
    return parse_error(rc);
  return std::string(out.text);
}

Expected<std::string> part(CURLU* url, CURLUPart which) {
  CurlText out;
  if (auto rc = curl_url_get(url, which, &out.text, 0); rc != CURLUE_OK) return parse_error(rc);
  return std::string(out.text);
}

bool loopback_host(std::string host) {
  host = ascii_lower(host);
  // curl keeps the brackets around an IPv6 host, so the comparison has them too.
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted IPv4 in 127.0.0.0/8; curl has already written it in this form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  std::string_view rest = host;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto piece = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be a number up to 255, so a name such as 127.example is not taken for
    // an address.
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty() || value > 255)
      return false;
    if (dot == std::string_view::npos) break;
    ++dots;
    rest.remove_prefix(dot + 1);
  }
  // The pieces 127, 0, 0 and 1 leave dots at 3; a fifth piece makes it 4 and fails.
  return dots == 3;
}

}  // namespace

Expected<std::string> normalise_url(std::string_view text) {
  // Checked first so that a relative text gets this fixed message instead of curl's own.
  if (!has_scheme(text)) return make_error("relative URL without a base");
  UrlHandle url(curl_url());
  if (!url) return make_error("out of memory");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
      rc != CURLUE_OK)
    return parse_error(rc);
  return written(url.get());
}

Expected<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url());
  if (!url) return make_error("out of memory");
  // The base must be in the handle before the reference: with the path /x/y set here, the
  // reference z then gives /x/z.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), kParseFlags);
      rc != CURLUE_OK)
    return parse_error(rc);
  // With a base set, curl resolves a relative reference against it.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), kParseFlags);
      rc != CURLUE_OK)
    return parse_error(rc);
  return written(url.get());
}

bool transport_allowed(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags) != CURLUE_OK)
    return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return false;
  if (*scheme == "https") return true;
  if (*scheme != "http") return false;
  auto host = part(url.get(), CURLUPART_HOST);
  return host && loopback_host(*host);
}

std::string transport_refused_text(std::string_view url) {
  return fmt::format(
      "refusing to download {}: only https is allowed (http only to a loopback address)", url);
}

}  // namespace drovik::http
