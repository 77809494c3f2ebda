/*
 * Answers real HTTP/1.1 requests with prepared responses, using blocking sockets and one thread
 * per accepted connection. accept_loop hands each socket to handle, which runs serve_one until a
 * request ends the connection. For each parsed request, serve_one calls back into the server,
 * where a responder set for the path goes before its script, and then writes head and body by hand
 * so that both can be wrong on purpose. Scripts, counters, recorded requests and open descriptors
 * are shared under mutex_, which is released while a thread blocks on the network or runs a
 * responder. The destructor must unblock these threads before joining them.
 */
#include "support/http_test_server.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>

namespace drovik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Held only by a server with certificates: whether tls_ is set decides the scheme in url and the
// branch taken in handle. It is set before the accept thread starts and not changed afterwards, so
// the threads read it without the lock.
struct HttpTestServer::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

// Changes the environment of the whole process, and unsetenv is not synchronised with getenv in
// other threads, so it belongs before any thread that reads the environment.
void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

ScriptedResponse respond(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedResponse redirect_to(std::string location, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

HttpTestServer::HttpTestServer(std::optional<TlsFiles> tls) : acceptor_(io_) {
  clear_proxy_environment();
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context.use_certificate_chain_file(tls->certificate_chain);
    tls_->context.use_private_key_file(tls->private_key, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so the real number is known only after bind and is
  // read back from the acceptor below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last: the thread uses the listening acceptor and tls_, and an exception from the steps
  // above leaves no running thread behind.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown, not close: it wakes a thread blocked in a read or write, while the descriptor
    // stays owned by that thread's socket.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Wake the blocking accept with one last connection.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (const std::exception&) {
  }
  // Joined before the connection threads are collected, since the accept loop is what adds to that
  // list.
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without the lock, because a finishing connection takes mutex_ to drop its descriptor
  // and would otherwise deadlock.
  for (auto& thread : connections) thread.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Replaces the path's script and starts again at its first response; the request counts go on.
// Responses are shared, so one still being sent outlives its replacement, and a large body is not
// copied for each request.
void HttpTestServer::script(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::vector<std::shared_ptr<const ScriptedResponse>> shared;
  for (auto& response : responses)
    shared.push_back(std::make_shared<const ScriptedResponse>(std::move(response)));
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(shared);
  served_[path] = 0;
}

void HttpTestServer::serve(const std::string& path, std::string body) {
  ScriptedResponse response;
  response.body = std::move(body);
  script(path, {std::move(response)});
}

int HttpTestServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int HttpTestServer::total_requests() const {
  std::lock_guard lock(mutex_);
  return total_;
}

int HttpTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::map<std::string, std::string> HttpTestServer::last_request_headers() const {
  std::lock_guard lock(mutex_);
  return last_headers_;
}

void HttpTestServer::keep_request_bodies(bool keep) {
  std::lock_guard lock(mutex_);
  keep_bodies_ = keep;
}

std::vector<std::string> HttpTestServer::request_bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // The stop check and the registration share one lock: either this loop sees stopping_, or the
    // destructor finds the new descriptor in open_fds_ and shuts it down.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ec) continue;
    ++accepted_;
    open_fds_.push_back(socket.native_handle());
    connections_.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
  }
}

bool HttpTestServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a stall that begins after the stop returns at once.
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// Responders are looked up before scripts, so a later script for the same path has no effect.
void HttpTestServer::answer(const std::string& path,
                            std::function<ScriptedResponse(const std::string&)> responder) {
  std::lock_guard lock(mutex_);
  responders_[path] = std::move(responder);
}

std::shared_ptr<const ScriptedResponse> HttpTestServer::next_response(const std::string& path) {
  std::lock_guard lock(mutex_);
  ++counts_[path];
  ++total_;
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) {
    auto missing = std::make_shared<ScriptedResponse>();
    missing->status = 404;
    missing->body = "not found";
    return missing;
  }
  auto& index = served_[path];
  const auto& list = it->second;
  // With two responses, index runs 0, 1, 2 and the minimum picks 0, 1, 1: the last one repeats.
  auto response = list[std::min(index, list.size() - 1)];
  ++index;
  return response;
}

namespace {

// Serves one request read from `stream`; true when the connection is to
// serve the next one.
template <typename Stream>
bool serve_one(Stream& stream, beast::flat_buffer& buffer,
               const std::function<std::shared_ptr<const ScriptedResponse>(
                   const std::string&, std::map<std::string, std::string>, std::string)>& next,
               const std::function<bool(std::chrono::milliseconds)>& pause) {
  // A whole block submitted to a node takes tens of megabytes.
  beast::http::request_parser<beast::http::string_body> parser;
  // Beast's default for requests is 1 MiB. A body above these 64 MiB fails the read, and the
  // connection ends without an answer.
  parser.body_limit(std::uint64_t{64} << 20);
  boost::system::error_code ec;
  // The buffer belongs to the connection: bytes read past this request stay in it for the next
  // call.
  beast::http::read(stream, buffer, parser, ec);
  if (ec) return false;
  auto request = parser.release();
  std::map<std::string, std::string> headers;
  for (const auto& field : request) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers[name] = std::string(field.value());
  }
  std::string target(request.target());
  // The query is cut off, so "/a?x=1" is counted and answered as "/a".
  const auto query = target.find('?');
  if (query != std::string::npos) target.resize(query);
  // Comes before the checks below, so requests left unanswered or hanging are recorded and counted
  // too.
  const auto shared = next(target, std::move(headers), std::move(request.body()));
  const ScriptedResponse& response = *shared;

  if (response.unanswered) return false;
  if (response.silent) {
    // Until the client goes or the server's end shuts the connection down.
    std::array<char, 256> sink{};
    while (!ec) stream.read_some(asio::buffer(sink), ec);
    return false;
  }
  if (response.head_delay.count() > 0 && !pause(response.head_delay)) return false;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
  if (!response.no_content_length)
    head += "Content-Length: " +
            std::to_string(response.content_length.value_or(response.body.size())) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += response.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return false;
  if (response.body_delay.count() > 0 && !pause(response.body_delay)) return false;
  // A body of 12 bytes with cut_after 5 sends 5; without cut_after, SIZE_MAX leaves the 12.
  const std::size_t count = std::min(response.body.size(), response.cut_after.value_or(SIZE_MAX));
  // Large bodies go out in pieces so that a client may stop early.
  constexpr std::size_t kPiece = 1 << 16;
  // A body of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
  for (std::size_t at = 0; at < count; at += kPiece) {
    asio::write(stream, asio::buffer(response.body.data() + at, std::min(kPiece, count - at)), ec);
    if (ec) return false;
  }
  // A cut body ends the connection even with keep_alive, or the client would take the next head
  // for the missing bytes.
  return response.keep_alive && count == response.body.size();
}

template <typename Stream>
void serve_connection(
    Stream& stream,
    const std::function<std::shared_ptr<const ScriptedResponse>(
        const std::string&, std::map<std::string, std::string>, std::string)>& next,
    const std::function<bool(std::chrono::milliseconds)>& pause) {
  beast::flat_buffer buffer;
  while (serve_one(stream, buffer, next, pause)) {
  }
}

}  // namespace

void HttpTestServer::handle(tcp::socket socket) {
  // Taken now because the TLS branch moves the socket away, and forget needs the number
  // afterwards.
  const int fd = socket.native_handle();
  auto next = [this](const std::string& path, std::map<std::string, std::string> headers,
                     std::string body) -> std::shared_ptr<const ScriptedResponse> {
    // Copied under the lock and called after it, so a responder may use the server's own methods
    // and a slow one does not hold up other connections.
    std::function<ScriptedResponse(const std::string&)> responder;
    {
      std::lock_guard lock(mutex_);
      last_headers_ = std::move(headers);
      if (keep_bodies_) bodies_.push_back(body);
      if (auto it = responders_.find(path); it != responders_.end()) {
        responder = it->second;
        ++counts_[path];
        ++total_;
      }
    }
    if (responder) return std::make_shared<const ScriptedResponse>(responder(body));
    // Takes mutex_ itself, which is not recursive, so the lock above must have ended.
    return next_response(path);
  };
  auto wait = [this](std::chrono::milliseconds delay) { return pause(delay); };
  // Dropped from the list before the descriptor closes, so that the
  // destructor never shuts down a reused number.
  auto forget = [this, fd] {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };
  boost::system::error_code ec;
  if (tls_) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_->context);
    // A client that rejects the certificate fails here: it counts as a connection but not as a
    // request.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      serve_connection(stream, next, wait);
      stream.shutdown(ec);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    forget();
  } else {
    serve_connection(socket, next, wait);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    forget();
    socket.close(ec);
  }
}

}  // namespace drovik::testing
