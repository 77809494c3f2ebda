// A blocking HTTP(S) GET client on libcurl, for downloads at start-up and for
// the auto-update.
//
// One `Client` is used by one thread at a time; separate clients may run on
// separate threads. Every request blocks the calling thread, bounded by two
// separate time limits: one for the response head (connecting, TLS, sending,
// status and headers) and one, counted from the head, for the whole body.
//
// Safety rules applied to every request and to every redirect hop:
// - only https, or http to a loopback host (see `transport_allowed`);
// - redirects are followed by this client, at most `max_redirects` in a row,
//   each hop checked like the first;
// - TLS peers are checked against the system's certificate authorities;
// - a body larger than the caller's bound stops as soon as its declared
//   length or the bytes received exceed it.
// Proxies come from the environment as libcurl reads it (http_proxy in lower
// case only, HTTPS_PROXY, ALL_PROXY, NO_PROXY).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace drovik::http {

struct ClientSettings {
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  int max_redirects = 10;
  // Sent as the User-Agent header when not empty; no header otherwise.
  std::string user_agent;
  // Tests only: a PEM file of certificate authorities used in place of the
  // system set. The program never sets it.
  std::string ca_file;
  // Once it holds true, a request in flight ends within about a second and
  // later ones end at once (Aborted): a stop is under way.
  std::shared_ptr<const std::atomic<bool>> abort;
};

// Receives a response body in pieces. `reset` drops what an earlier attempt
// wrote. An error from `write` ends the transfer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status write(std::string_view chunk) = 0;
  virtual void reset() = 0;
  // Called once a 2xx head within the bound has come, before any body byte,
  // with its declared length when it declared one. An error ends the transfer.
  virtual Status begin(std::optional<std::uint64_t> /*declared_length*/) { return {}; }
};

class StringSink final : public BodySink {
 public:
  Status write(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  void reset() override { body_.clear(); }
  std::string& body() { return body_; }

 private:
  std::string body_;
};

struct GetResult {
  enum class Kind {
    Ok,          // a 2xx status; the body went to the sink
    Status,      // a final status outside 2xx; no body written
    Refused,     // the transport rule refused a URL; nothing sent to it
    SendFailed,  // no response head (connection, TLS, time limit, redirects)
    ReadFailed,  // the head came, the body did not come whole
    TooLarge,    // the declared length or the body exceeded the bound
    Aborted,     // the abort flag ended it
  };
  Kind kind = Kind::SendFailed;
  long status = 0;
  std::string url;    // Ok/Status: the URL that answered; Refused: the URL refused
  std::string error;  // SendFailed/ReadFailed/Aborted: the reason; Refused: the full text
  std::uint64_t received = 0;
  // The Content-Length of the final head, when it had one.
  std::optional<std::uint64_t> declared_length;
};

class Client {
 public:
  static Expected<Client> create(ClientSettings settings);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET `url` (absolute), following redirects; a 2xx body of at most
  // `max_body` bytes goes to `sink`.
  GetResult get(std::string_view url, std::uint64_t max_body, BodySink& sink);

  const ClientSettings& settings() const;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A plain POST client for JSON-RPC nodes: one handle reused for every
// request, no redirects, one total time limit per request. Credentials go
// only through libcurl's user and password options, never into the URL.
//
// libcurl sends a request again on a fresh connection when the kept-alive
// one it went out on dies before any answer byte: harmless for a question,
// but a request that changes the node's state (a block) would reach it twice
// unseen. `FreshEach` gives every request a connection of its own, closed
// after it, so a request goes out once.
enum class Connections { Reuse, FreshEach };

struct PostResult {
  enum class Kind {
    Done,      // a final status came with its whole body
    Failed,    // no whole response (URL, connection, time limit)
    TooLarge,  // the declared length or the body exceeded the bound
  };
  Kind kind = Kind::Failed;
  long status = 0;
  std::string body;
  std::string error;
};

class PostClient {
 public:
  static Expected<PostClient> create(std::chrono::milliseconds total_timeout,
                                     Connections connections = Connections::Reuse);

  PostClient(PostClient&&) noexcept;
  PostClient& operator=(PostClient&&) noexcept;
  ~PostClient();

  // Once `flag` holds true, a request in flight fails within about a second
  // and later ones fail at once, so an owner can stop a blocked thread.
  void set_abort_flag(std::shared_ptr<const std::atomic<bool>> flag);

  // Basic authorisation only when both `user` and `password` are given.
  // Throws std::bad_alloc when the answer cannot get its memory.
  PostResult post(const std::string& url, const std::string& content_type, const std::string& body,
                  const std::optional<std::string>& user,
                  const std::optional<std::string>& password, std::uint64_t max_body);

 private:
  struct State;
  explicit PostClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or
// "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace drovik::http
