/*
 * Runs blocking GET and POST requests on libcurl easy handles and turns each outcome into a result
 * kind. A GET loops over redirect hops; in each one libcurl calls back with header lines, body
 * pieces and progress ticks, and these record what they saw in a per-hop struct. When a callback
 * stops a transfer, libcurl reports just a generic error, so the recorded flags are examined
 * before the return code. A POST works the same way with a smaller struct, but makes one request
 * and collects the answer in memory. Handles are reset, not recreated, between requests, which
 * keeps open connections available for reuse.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <new>
#include <optional>

#include "common/text.h"
#include "http/url.h"
#include "platform/tcp_keepalive.h"

namespace drovik::http {
namespace {

using Clock = std::chrono::steady_clock;

// Both create functions call this before curl_easy_init, so the process-wide set-up runs once even
// when clients are first created on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx codes, such as 304, are left out and end a GET as a plain non-2xx status.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return trim(line);
}

// What one request (one redirect hop) saw.
struct Transfer {
  const ClientSettings* settings = nullptr;
  BodySink* sink = nullptr;
  std::uint64_t max_body = 0;
  Clock::time_point started;
  Clock::time_point head_at;
  long status = 0;
  bool head_done = false;
  std::optional<std::uint64_t> content_length;
  std::string location;
  std::uint64_t received = 0;
  bool too_large = false;
  bool discarded = false;  // body of a non-2xx status, not wanted
  bool head_timed_out = false;
  bool body_timed_out = false;
  bool aborted = false;
  std::string sink_error;
};

// libcurl calls this once per header line, the blank line that ends the head included. Returning
// anything but the line's full size makes libcurl end the transfer, so the paths that return 0
// first record why.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto text = trim_line(line);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head may come before the final one.
    t.status = 0;
    t.head_done = false;
    t.content_length.reset();
    t.location.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the three characters after the first space give 200. If they do not
      // parse, the status stays 0 and the head never counts as done.
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.status);
    }
    return line.size();
  }
  if (text.empty()) {
    // The blank line after an interim head such as 103 is passed over, so the head time limit
    // keeps running until the final head.
    if (t.status >= 200) {
      t.head_done = true;
      t.head_at = Clock::now();
      // The declared length is checked before the sink is told to begin, so an announced oversized
      // body never touches the sink.
      if (is_success(t.status) && t.content_length && *t.content_length > t.max_body) {
        t.too_large = true;
        return 0;
      }
      if (is_success(t.status)) {
        if (auto begun = t.sink->begin(t.content_length); !begun) {
          t.sink_error = begun.error().message;
          return 0;
        }
      }
    }
    return line.size();
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return line.size();
  // Header names are case-insensitive, and HTTP/2 sends them in lower case, so they are compared
  // lowered.
  const auto name = ascii_lower(text.substr(0, colon));
  const auto value = trim(text.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be digits: "12x" leaves the length undeclared, and the body is then
    // bounded by the bytes counted in on_body.
    if (ec == std::errc() && end == value.data() + value.size()) t.content_length = length;
  } else if (name == "location") {
    t.location = std::string(value);
  }
  return line.size();
}

// As with headers, returning less than the given size ends the transfer. A non-2xx body is cut off
// at its first piece, which get() expects and does not report as a read failure.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!is_success(t.status)) {
    t.discarded = true;
    return 0;
  }
  // The piece that crosses the bound is counted but not written. With a bound of 100 and 90 bytes
  // received, a piece of 20 leaves `received` at 110 and the sink at 90.
  if (t.received + n > t.max_body) {
    t.received += n;
    t.too_large = true;
    return 0;
  }
  if (auto written = t.sink->write(std::string_view(data, n)); !written) {
    t.sink_error = written.error().message;
    return 0;
  }
  t.received += n;
  return n;
}

bool stop_requested(const ClientSettings& settings) {
  return settings.abort && settings.abort->load();
}

// libcurl has one total time limit; the head and the body get their own here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (stop_requested(*t.settings)) {
    t.aborted = true;
    return 1;
  }
  const auto now = Clock::now();
  if (!t.head_done) {
    if (now - t.started > t.settings->head_timeout) {
      t.head_timed_out = true;
      return 1;
    }
  } else if (now - t.head_at > t.settings->body_timeout) {
    // Counted from the end of the head, so a slow connection takes nothing from the body's time.
    t.body_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Lives behind a unique_ptr, so moving the client leaves the settings and the error buffer at the
// addresses given to libcurl.
struct Client::State {
  ClientSettings settings;
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~State() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Expected<Client> Client::create(ClientSettings settings) {
  global_init();
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->curl = curl_easy_init();
  if (state->curl == nullptr) return make_error("failed to create the HTTP client");
  return Client(std::move(state));
}

// A moved-from client has no state left: it may be destroyed or assigned to, but not used for a
// request.
Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientSettings& Client::settings() const {
  return state_->settings;
}

// Each pass of the loop sends one request; it either returns a result or replaces `url` with the
// redirect target and goes round again. A start URL that cannot be normalised returns at once with
// the default kind, SendFailed, and an empty result URL.
GetResult Client::get(std::string_view start_url, std::uint64_t max_body, BodySink& sink) {
  GetResult result;
  auto normal = normalise_url(start_url);
  if (!normal) {
    result.error = normal.error().message;
    return result;
  }
  std::string url = std::move(*normal);
  const auto& s = state_->settings;
  CURL* curl = state_->curl;

  for (int hop = 0;; ++hop) {
    result.url = url;
    if (stop_requested(s)) {
      result.kind = GetResult::Kind::Aborted;
      result.error = "stopped";
      return result;
    }
    // When a later hop is refused here, the result still carries the status and byte count of the
    // redirect that led to it.
    if (!transport_allowed(url)) {
      result.kind = GetResult::Kind::Refused;
      result.error = transport_refused_text(url);
      return result;
    }
    Transfer t;
    t.settings = &s;
    t.sink = &sink;
    t.max_body = max_body;
    t.started = Clock::now();

    // Drops the options of the previous request, including its pointers to an earlier Transfer,
    // but keeps live connections and the DNS cache.
    curl_easy_reset(curl);
    // libcurl may fail without filling the buffer; clearing it keeps an earlier message from being
    // reported for this request.
    state_->error_buffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // libcurl must not follow redirects itself, or a target would be contacted without passing the
    // transport check above.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the response head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->error_buffer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.head_timeout.count()));
    // A backstop only: the progress callback keeps the two limits apart.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((s.head_timeout + s.body_timeout).count() + 1000));
    // Progress calls are off by default; without this line neither the abort flag nor the separate
    // time limits would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (!s.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent.c_str());
    if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());

    const CURLcode rc = curl_easy_perform(curl);
    const std::string curl_text = state_->error_buffer[0] != '\0'
                                      ? std::string(state_->error_buffer)
                                      : curl_easy_strerror(rc);

    if (t.aborted) {
      result.kind = GetResult::Kind::Aborted;
      result.error = "stopped";
      return result;
    }
    // Covers every failure before a complete final head, including a stop from on_progress, whose
    // own text replaces libcurl's.
    if (!t.head_done) {
      result.kind = GetResult::Kind::SendFailed;
      result.error = t.head_timed_out
                         ? fmt::format("no response within {} ms", s.head_timeout.count())
                         : curl_text;
      return result;
    }
    result.status = t.status;
    result.received = t.received;
    result.declared_length = t.content_length;
    // Redirects and other non-2xx statuses are settled before `rc` is looked at, because on_body
    // makes libcurl report an error whenever such an answer has a body. A redirect without a
    // Location falls through and is returned as a plain status.
    if (is_redirect(t.status) && !t.location.empty()) {
      // With max_redirects at 2, hops 0, 1 and 2 are sent and a redirect from hop 2 fails; with 0
      // the first redirect fails.
      if (hop >= s.max_redirects) {
        result.kind = GetResult::Kind::SendFailed;
        result.error = fmt::format("too many redirects (more than {})", s.max_redirects);
        return result;
      }
      // Location may be relative, so it is resolved against the URL that sent it, not the start
      // URL.
      auto next = resolve_url(url, t.location);
      if (!next) {
        result.kind = GetResult::Kind::SendFailed;
        result.error = fmt::format("bad redirect location: {}", next.error().message);
        return result;
      }
      url = std::move(*next);
      continue;
    }
    if (!is_success(t.status)) {
      result.kind = GetResult::Kind::Status;
      return result;
    }
    // Must come before the `rc` check, since stopping an oversized body also gives an error code.
    if (t.too_large) {
      result.kind = GetResult::Kind::TooLarge;
      return result;
    }
    // Earlier pieces may already be in the sink, so a caller that tries again has to reset it
    // first.
    if (rc != CURLE_OK) {
      result.kind = GetResult::Kind::ReadFailed;
      if (t.body_timed_out) {
        result.error = fmt::format("body not complete within {} ms", s.body_timeout.count());
      } else if (!t.sink_error.empty()) {
        result.error = t.sink_error;
      } else {
        result.error = curl_text;
      }
      return result;
    }
    result.kind = GetResult::Kind::Ok;
    return result;
  }
}

struct PostClient::State {
  std::chrono::milliseconds timeout;
  Connections connections = Connections::Reuse;
  std::shared_ptr<const std::atomic<bool>> abort;
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~State() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

struct PostTransfer {
  std::string* body;
  std::uint64_t max_body;
  CURL* curl = nullptr;
  bool too_large = false;
  bool out_of_memory = false;
};

// `user` is a raw pointer to the flag; the shared_ptr in the client's state keeps it alive during
// the request.
int on_post_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t on_post_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<PostTransfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the collected body never exceeds the bound.
  if (t.body->size() + n > t.max_body) {
    t.too_large = true;
    return 0;
  }
  // No exception may cross libcurl's frames: a failed allocation ends the
  // transfer and is thrown again once libcurl has returned.
  try {
    if (t.body->empty()) {
      // The announced answer in one allocation: growing by doubling would
      // hold a large one twice over for a moment.
      curl_off_t length = -1;
      // The length is -1 when the answer declares none; the body then simply grows with each
      // append.
      if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0 && static_cast<std::uint64_t>(length) <= t.max_body) {
        t.body->reserve(static_cast<std::size_t>(length));
      }
    }
    t.body->append(data, n);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

}  // namespace

Expected<PostClient> PostClient::create(std::chrono::milliseconds total_timeout,
                                        Connections connections) {
  global_init();
  auto state = std::make_unique<State>();
  state->timeout = total_timeout;
  state->connections = connections;
  state->curl = curl_easy_init();
  if (state->curl == nullptr) return make_error("failed to create the HTTP client");
  return PostClient(std::move(state));
}

PostClient::PostClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
PostClient::PostClient(PostClient&&) noexcept = default;
PostClient& PostClient::operator=(PostClient&&) noexcept = default;
PostClient::~PostClient() = default;

// Takes effect from the next post, which hands the pointer to libcurl afresh. Replacing the flag
// during a post could free the one being polled. A null flag turns polling off.
void PostClient::set_abort_flag(std::shared_ptr<const std::atomic<bool>> flag) {
  state_->abort = std::move(flag);
}

PostResult PostClient::post(const std::string& url, const std::string& content_type,
                            const std::string& body, const std::optional<std::string>& user,
                            const std::optional<std::string>& password, std::uint64_t max_body) {
  PostResult result;
  if (state_->abort && state_->abort->load()) {
    result.error = "request aborted";
    return result;
  }
  CURL* curl = state_->curl;
  curl_easy_reset(curl);
  state_->error_buffer[0] = '\0';
  PostTransfer t{&result.body, max_body, curl};
  const std::string content_header = "Content-Type: " + content_type;
  curl_slist* headers = curl_slist_append(nullptr, content_header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it has to stay unchanged until the transfer returns. The
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Plain http only: an https URL ends as Failed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->timeout.count()));
  if (state_->connections == Connections::FreshEach) {
    // The first option keeps this request off a pooled connection; the second closes its
    // connection afterwards so that no later request picks it up.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  // The node's connection is kept between requests: notice one that died.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(platform::kKeepaliveIdleSeconds));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL,
                   static_cast<long>(platform::kKeepaliveIntervalSeconds));
  // Ends the request at the head when the declared length is over the bound; on_post_body covers
  // answers that declare none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_post_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (state_->abort) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_post_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, state_->abort.get());
  }
  // An empty "Expect:" keeps libcurl from waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (user && password) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user->c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password->c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  // libcurl uses the list without copying it, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // The credentials stay in the handle no longer than the request.
  curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // Thrown only now, once the header list is freed and the credentials are cleared.
  if (t.out_of_memory) throw std::bad_alloc();
  // An oversized answer can be noticed by on_post_body or by libcurl's own size limit; both give
  // the same kind, and the partial body is dropped.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    result.kind = PostResult::Kind::TooLarge;
    result.body.clear();
  } else if (rc != CURLE_OK) {
    result.kind = PostResult::Kind::Failed;
    result.error = state_->error_buffer[0] != '\0' ? std::string(state_->error_buffer)
                                                   : std::string(curl_easy_strerror(rc));
    result.body.clear();
  } else {
    // Done says nothing about success: a 404 or 500 with a whole body ends here too, so callers
    // must look at `status`.
    result.kind = PostResult::Kind::Done;
  }
  return result;
}

// The views refer to string literals and stay valid for the whole run. Status 0, left when no
// answer came, gets the unknown text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace drovik::http
