// A scripted HTTP(S) server on 127.0.0.1 for download tests.
//
// Each path has a list of responses served in order (the last one repeats);
// a response can lie about its length, cut its body, stall before its head or
// its body, redirect, keep its connection for the next request, or never
// come. Unknown paths get 404. Requests per path and connections are
// counted. One thread accepts; each connection gets a thread; all are joined
// by the destructor, which also ends every stall at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drovik::testing {

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Content-Length sent in place of the body's real size.
  std::optional<std::uint64_t> content_length;
  // No Content-Length at all: the closing connection ends the body.
  bool no_content_length = false;
  // Only this many body bytes are sent, then the connection closes.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds body_delay{0};
  // The connection closes after the request, with no answer at all: a node
  // that went away.
  bool unanswered = false;
  // The request is read and never answered; the connection stays open until
  // the client closes it or the server stops: a node that hangs.
  bool silent = false;
  // The head does not close the connection, which then serves the next
  // request: a kept-alive connection.
  bool keep_alive = false;
};

// Unsets every proxy variable libcurl reads, so loopback requests go direct.
// The server's constructor calls it.
void clear_proxy_environment();

ScriptedResponse respond(int status, std::string body = "");
ScriptedResponse redirect_to(std::string location, int status = 302);

class HttpTestServer {
 public:
  struct TlsFiles {
    std::string certificate_chain;  // PEM
    std::string private_key;        // PEM
  };

  // Plain HTTP, or TLS when `tls` is given.
  explicit HttpTestServer(std::optional<TlsFiles> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path ("https://" with TLS).
  std::string url(std::string_view path) const;

  void script(const std::string& path, std::vector<ScriptedResponse> responses);
  // Answers every request to `path` with `responder(request body)`, run on
  // the connection's thread, in place of a script.
  void answer(const std::string& path,
              std::function<ScriptedResponse(const std::string& body)> responder);
  void serve(const std::string& path, std::string body);

  int requests(const std::string& path) const;
  int total_requests() const;
  // Connections accepted so far.
  int connections() const;
  // Header names (lower case) and values of the last request to any path.
  std::map<std::string, std::string> last_request_headers() const;
  // The body of every request so far, in arrival order.
  std::vector<std::string> request_bodies() const;
  // Whether bodies are kept for `request_bodies` (they are unless told): not
  // for a client that sends megabytes with every request.
  void keep_request_bodies(bool keep);

 private:
  struct Tls;
  void accept_loop();
  void handle(boost::asio::ip::tcp::socket socket);
  std::shared_ptr<const ScriptedResponse> next_response(const std::string& path);
  // Waits `delay` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds delay);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<Tls> tls_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::vector<std::shared_ptr<const ScriptedResponse>>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::map<std::string, std::function<ScriptedResponse(const std::string&)>> responders_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  int accepted_ = 0;
  std::map<std::string, std::string> last_headers_;
  std::vector<std::string> bodies_;
  bool keep_bodies_ = true;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace drovik::testing
