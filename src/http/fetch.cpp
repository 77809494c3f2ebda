/*
 * Downloads one resource by calling the client up to five times and sorting each outcome into
 * success, final failure or retry. fetch_url_to normalises the URL, then for each attempt empties
 * the sink and either returns from the switch or keeps the failure text and goes round again after
 * a pause. The pause is made by the Sleeper passed in; real_sleeper builds one that an abort flag
 * can cut short. fetch_url_bytes runs the same loop into a string.
 */
#include "http/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "http/url.h"

namespace drovik::http {
namespace {

// Entry i is the pause after failed attempt i + 1; there is one entry fewer than attempts because
// no pause follows the last.
constexpr std::array<std::chrono::milliseconds, kFetchAttempts - 1> kPauses = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

bool retried_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string size_mismatch(std::string_view url, std::uint64_t expected, std::uint64_t got) {
  return fmt::format("runtime asset {} size mismatch: expected {}, got {}", url, expected, got);
}

}  // namespace

Sleeper real_sleeper(std::shared_ptr<const std::atomic<bool>> abort) {
  return [abort = std::move(abort)](std::chrono::milliseconds pause) {
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < end && !(abort && abort->load());
         now = std::chrono::steady_clock::now()) {
      // Steps of at most 50 ms let a set flag end the pause within about one step; the minimum
      // keeps the last step from running past the end.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, end - now));
    }
  };
}

Status fetch_url_to(Client& client, std::string_view url_text, const BodyCheck& check,
                    BodySink& sink, const Sleeper& sleep, int attempts) {
  // The upper limit keeps the pause index in range: with 5 attempts the last entry read is
  // kPauses[3]. The lower limit makes the loop run at least once, so failure holds a text when the
  // final return is reached.
  attempts = std::clamp(attempts, 1, kFetchAttempts);
  auto normal = normalise_url(url_text);
  if (!normal) return std::move(normal).error();
  const std::string& url = *normal;
  // With an exact size of 100, a longer body ends as TooLarge, while a complete one of 90 bytes
  // comes back Ok and is caught by the length comparison below.
  const std::uint64_t bound = check.exact_size ? *check.exact_size : check.max_body;

  std::string failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Without this a retry would add to the bytes of the broken attempt. After a final failure the
    // sink keeps what the last attempt wrote.
    sink.reset();
    const GetResult got = client.get(url, bound, sink);
    switch (got.kind) {
      case GetResult::Kind::Ok:
        if (check.exact_size && got.received != *check.exact_size)
          return Error{size_mismatch(url, *check.exact_size, got.received)};
        return {};
      case GetResult::Kind::Refused:
        return Error{got.error};
      case GetResult::Kind::Aborted:
        return Error{fmt::format("failed to download {}: {}", url, got.error)};
      case GetResult::Kind::TooLarge:
        // A declared length over the bound stops the transfer before any
        // body byte: name what was declared, not the nothing received.
        if (check.exact_size && got.declared_length && *got.declared_length > *check.exact_size) {
          return Error{fmt::format("runtime asset {} declares {} bytes, more than the expected {}",
                                   url, *got.declared_length, *check.exact_size)};
        }
        if (check.exact_size) return Error{size_mismatch(url, *check.exact_size, got.received)};
        return Error{check.too_large_text ? check.too_large_text(url)
                                          : fmt::format("response from {} is too large", url)};
      case GetResult::Kind::Status:
        failure = fmt::format("HTTP status {} {} for url ({})", got.status,
                              reason_phrase(got.status), got.url);
        if (!retried_status(got.status)) return Error{failure};
        break;
      case GetResult::Kind::SendFailed:
        failure = fmt::format("failed to download {}: {}", url, got.error);
        break;
      case GetResult::Kind::ReadFailed:
        failure = fmt::format("failed to read HTTP response from {}: {}", url, got.error);
        break;
    }
    if (attempt < attempts) sleep(kPauses[attempt - 1]);
  }
  return Error{failure};
}

Expected<std::string> fetch_url_bytes(Client& client, std::string_view url, const BodyCheck& check,
                                      const Sleeper& sleep, int attempts) {
  StringSink sink;
  if (auto fetched = fetch_url_to(client, url, check, sink, sleep, attempts); !fetched)
    return std::move(fetched).error();
  return std::move(sink.body());
}

}  // namespace drovik::http
