// A small libcurl client for the API tests: one request on loopback, the
// status, the header lines and the body. Bounded by a whole-request time limit.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace drovik::api::testing {

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
      if (name == lower_name) return value;
    return std::nullopt;
  }
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" uses CURLOPT_NOBODY
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  long timeout_ms = 5000;
};

inline HttpResult http_request(const HttpRequest& request) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  HttpResult result;
  if (!curl_ready) {
    result.code = CURLE_FAILED_INIT;
    return result;
  }
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  using Sink = size_t (*)(char*, size_t, size_t, void*);
  Sink body_sink = [](char* data, size_t size, size_t count, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  Sink header_sink = [](char* data, size_t size, size_t count, void* out) -> size_t {
    auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;  // status line or end of head
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers.emplace_back(std::move(name), std::move(value));
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_sink);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace drovik::api::testing
