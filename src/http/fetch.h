// Fetching a whole resource with the download retry schedule.
//
// Five attempts unless the caller asks for fewer; pauses of 250, 500, 1000
// and 2000 ms after failed attempts 1 to 4. Retried: no response, a body that did not come whole,
// and the statuses 408, 429 and 500 to 599. Not retried: other statuses, a refused transport, a
// body over its bound or of the wrong length, a request the client's abort flag ended. Only the
// last attempt's failure text is returned.
// Blocking; thread-safe as far as the client and sink are used by this thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "http/client.h"

namespace drovik::http {

inline constexpr int kFetchAttempts = 5;

// Sleeps through a retry pause; tests inject one that records.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Sleeps on the calling thread; a pause ends early once `abort` holds.
Sleeper real_sleeper(std::shared_ptr<const std::atomic<bool>> abort = {});

struct BodyCheck {
  // The body must be exactly this long; it also bounds the transfer.
  std::optional<std::uint64_t> exact_size;
  // Without `exact_size`: the largest body taken, and the failure text for a
  // larger one (given the URL).
  std::uint64_t max_body = 0;
  std::function<std::string(std::string_view url)> too_large_text;
};

// The body of `url` into `sink` (reset before every attempt). Failure texts:
// "failed to download {url}: {reason}", "HTTP status {code} {reason} for url
// ({url})", "failed to read HTTP response from {url}: {reason}", "runtime
// asset {url} size mismatch: expected {n}, got {m}", "runtime asset {url}
// declares {d} bytes, more than the expected {n}", the refused-transport text,
// or `too_large_text`.
Status fetch_url_to(Client& client, std::string_view url, const BodyCheck& check, BodySink& sink,
                    const Sleeper& sleep, int attempts = kFetchAttempts);

Expected<std::string> fetch_url_bytes(Client& client, std::string_view url, const BodyCheck& check,
                                      const Sleeper& sleep, int attempts = kFetchAttempts);

}  // namespace drovik::http
