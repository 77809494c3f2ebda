/*
 * Plays a node that speaks JSON-RPC over WebSocket on a local port, with one thread running all
 * its sessions. Each session reads a request, records it, asks the responder for a reply, sends
 * any scripted pushes and then the reply, and only then reads again. Tests change the responder
 * and framing and read the counters under one mutex, while work on the sockets is posted to the
 * node's io_context. A responder gives either the bare result, which is wrapped with the request's
 * id, or the whole reply.
 */
#include "support/fake_xelis_node.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <list>

#include "support/patience.h"

namespace drovik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {
// Errors come back as values from co_await, so a closed socket ends a loop through a plain test
// and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Owned by both the node object and its thread. The mutex guards the settings, the requests and
// the counters that tests read; pushed has no lock because the sessions alone use it, on one
// thread.
struct FakeXelisNode::Shared {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Responder responder;
  bool whole_replies = false;  // `responder` writes the whole reply
  XelisNodeFraming framing;
  std::vector<nlohmann::json> received;
  bool keep_whole = true;
  int connections = 0;
  int protocol_errors = 0;
  int pings = 0;
  int pongs = 0;
  std::uint64_t pushed = 0;
  std::list<std::weak_ptr<Socket>> open;  // touched on the node's thread only

  void record(const nlohmann::json& request) {
    std::lock_guard lock(mutex);
    // The short form keeps the id and method, enough for wait_for() and received(method). Anything
    // that is not an object, such as text that failed to parse, is stored as it is.
    if (keep_whole || !request.is_object()) {
      received.push_back(request);
    } else {
      nlohmann::json kept = nlohmann::json::object();
      for (const char* name : {"id", "method"}) {
        if (request.contains(name)) kept[name] = request[name];
      }
      received.push_back(std::move(kept));
    }
    changed.notify_all();
  }

  // The reply's text, or none to close the connection.
  std::optional<std::string> answer(const nlohmann::json& request) {
    // The responder is copied under the lock and called outside it, so it may take its time or
    // call the node's own methods without a deadlock.
    Responder r;
    bool whole = false;
    {
      std::lock_guard lock(mutex);
      r = responder;
      whole = whole_replies;
    }
    if (!r) return xelis_result_reply(request, "null");
    auto text = r(request);
    if (!text || whole) return text;
    return xelis_result_reply(request, *text);
  }

  // Writes `text` as one text message, framed as `framing` says.
  asio::awaitable<bool> write_message(Socket& ws, std::string_view text, std::size_t piece) {
    ws.text(true);
    if (piece == 0) {
      auto [err, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      co_return !err;
    }
    for (std::size_t at = 0;; at += piece) {
      // Ten bytes with piece = 4 go out as 4, 4 and 2, with a ping after each of the first two.
      // Eight bytes go out as 4 and 4, with no empty frame at the end, and empty text is one empty
      // final frame.
      const bool last = at + piece >= text.size();
      const std::string_view part = text.substr(std::min(at, text.size()), piece);
      auto [err, n] = co_await ws.async_write_some(last, asio::buffer(part), kTuple);
      if (err) co_return false;
      if (last) co_return true;
      const websocket::ping_data payload("between");
      auto [perr] = co_await ws.async_ping(payload, kTuple);
      if (perr) co_return false;
      {
        std::lock_guard lock(mutex);
        ++pings;
      }
    }
  }

  // The node's own messages ahead of an answer.
  asio::awaitable<bool> push(Socket& ws, const XelisNodeFraming& how) {
    for (int i = 0; i < how.pushes; ++i) {
      // The count runs across all connections. Odd numbers give a notification without an id, even
      // ones a result with an id such as "push-2", so a client has to tell both from its own
      // answer.
      const std::uint64_t n = ++pushed;
      const std::string text =
          n % 2 ? fmt::format(
                      R"({{"jsonrpc":"2.0","method":"new_block","params":{{"height":{}}}}})", n)
                : fmt::format(
                      R"({{"id":"push-{}","jsonrpc":"2.0","result":{{"event":"new_block"}}}})", n);
      if (!co_await write_message(ws, text, how.fragment_bytes)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> session(std::shared_ptr<Socket> ws) {
    // Beast handles control frames inside a read, so a pong is counted when the session reads
    // again, not while it is still writing.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex);
      ++pongs;
    });
    auto [aerr] = co_await ws->async_accept(kTuple);
    if (aerr) co_return;
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    // Kept as a weak pointer, so a finished session frees its socket. There is no co_await since
    // the count went up, so a close_connections() called after seeing that count finds this
    // socket.
    open.push_back(ws);
    for (;;) {
      beast::flat_buffer buffer;
      auto [rerr, n] = co_await ws->async_read(buffer, kTuple);
      if (rerr) {
        // Clients must mask their frames; a breach is counted, while other read errors just end
        // the session.
        if (rerr == websocket::error::bad_unmasked_frame) {
          std::lock_guard lock(mutex);
          ++protocol_errors;
        }
        co_return;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
      record(request);
      const auto reply = answer(request);
      if (!reply) {
        // Drops the TCP connection without a WebSocket close frame.
        beast::get_lowest_layer(*ws).socket().close();
        co_return;
      }
      XelisNodeFraming how;
      {
        std::lock_guard lock(mutex);
        // Read after the responder ran, so framing set by the responder already applies to this
        // reply. The copy covers the pushes and the reply alike.
        how = framing;
      }
      if (!co_await push(*ws, how)) co_return;
      if (!co_await write_message(*ws, *reply, how.fragment_bytes)) co_return;
    }
  }

  asio::awaitable<void> serve() {
    for (;;) {
      auto [err, socket] = co_await acceptor.async_accept(kTuple);
      if (err) co_return;
      auto ws = std::make_shared<Socket>(std::move(socket));
      asio::co_spawn(io, session(ws), asio::detached);
    }
  }
};

FakeXelisNode::FakeXelisNode() : shared_(std::make_shared<Shared>()) {
  auto& acceptor = shared_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() would return at once without work.
  asio::co_spawn(shared_->io, shared_->serve(), asio::detached);
  thread_ = std::thread([shared = shared_] { shared->io.run(); });
}

FakeXelisNode::~FakeXelisNode() {
  asio::post(shared_->io, [shared = shared_] {
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
    for (auto& weak : shared->open) {
      if (auto ws = weak.lock()) beast::get_lowest_layer(*ws).socket().close(ignored);
    }
    shared->io.stop();
  });
  thread_.join();
}

void FakeXelisNode::set_responder(Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responder = std::move(responder);
  // Changed under the same lock as the responder, so a request cannot pair a new responder with
  // the old way of wrapping.
  shared_->whole_replies = false;
}

void FakeXelisNode::set_reply_responder(Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responder = std::move(responder);
  shared_->whole_replies = true;
}

void FakeXelisNode::set_script(XelisNodeScript script) {
  // Holds its own copy of the script and replaces any earlier responder. The texts go into the
  // JSON unescaped, and methods not named here get a null result.
  set_responder([script](const nlohmann::json& request) -> std::optional<std::string> {
    const std::string method = request.value("method", "");
    if (method == "get_block_template") {
      return fmt::format(R"({{"template":"{}","difficulty":{},"height":{},"algorithm":"xel/v3"}})",
                         script.template_text, script.difficulty, script.height);
    }
    if (method == "get_miner_work") {
      return fmt::format(R"({{"miner_work":"{}","algorithm":"xel/v3"}})", script.miner_work);
    }
    if (method == "submit_block") return script.submit_result;
    return std::string("null");
  });
}

void FakeXelisNode::keep_requests(bool whole) {
  std::lock_guard lock(shared_->mutex);
  shared_->keep_whole = whole;
}

void FakeXelisNode::set_framing(XelisNodeFraming framing) {
  std::lock_guard lock(shared_->mutex);
  shared_->framing = framing;
}

int FakeXelisNode::pings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pings;
}

int FakeXelisNode::pongs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pongs;
}

std::vector<nlohmann::json> FakeXelisNode::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

std::vector<nlohmann::json> FakeXelisNode::received(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (auto& r : received()) {
    if (r.is_object() && r.value("method", "") == method) out.push_back(r);
  }
  return out;
}

// Counts all requests recorded so far, not just those after the call, so it may return true at
// once. A request is recorded before it is answered, so true does not mean that the reply has gone
// out.
bool FakeXelisNode::wait_for(const std::string& method, std::size_t count,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : shared_->received) {
      if (r.is_object() && r.value("method", "") == method) ++n;
    }
    return n >= count;
  });
}

int FakeXelisNode::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

int FakeXelisNode::protocol_errors() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->protocol_errors;
}

void FakeXelisNode::close_connections() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(shared_->io, [done, shared = shared_] {
    for (auto& weak : shared->open) {
      auto ws = weak.lock();
      if (!ws) continue;
      // The close frame goes out; the socket closes without waiting for the
      // client's answer, as a node dropping idle connections does.
      ws->async_close(websocket::close_code::going_away, [](beast::error_code) {});
      // The handler holds the socket as well as the timer, so the socket lives through the 20 ms
      // left for the close frame even if its session ends first.
      auto timer = std::make_shared<asio::steady_timer>(shared->io, std::chrono::milliseconds(20));
      timer->async_wait([ws, timer](boost::system::error_code) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).socket().close(ignored);
      });
    }
    shared->open.clear();
    // Fires after the 20 ms timers, so by the time the caller goes on the sockets have normally
    // been closed. The promise is shared because the wait below may give up first.
    auto timer = std::make_shared<asio::steady_timer>(shared->io, std::chrono::milliseconds(60));
    timer->async_wait([done, timer](boost::system::error_code) { done->set_value(); });
  });
  finished.wait_for(drovik::testing::kPatience);
}

namespace {

// dump() keeps the JSON form: 7 stays 7 and a string id keeps its quotes. A missing id becomes
// null.
std::string request_id_text(const nlohmann::json& request) {
  return request.is_object() && request.contains("id") ? request["id"].dump() : std::string("null");
}

}  // namespace

// The result is inserted as it stands, so it must already be valid JSON.
std::string xelis_result_reply(const nlohmann::json& request, std::string_view result_json) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", request_id_text(request),
                     result_json);
}

std::string xelis_error_reply(const nlohmann::json& request, int code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  // Going through a JSON object escapes quotes and control characters in the message.
  error["message"] = std::string(message);
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","error":{}}})", request_id_text(request),
                     error.dump());
}

std::string xelis_miner_work(std::uint8_t seed) {
  std::string hex;
  // Gives 224 hex digits, and each seed its own text. The cast wraps at 256: seed 200 starts with
  // c8 and reaches 00 at i = 56.
  for (int i = 0; i < 112; ++i) hex += fmt::format("{:02x}", static_cast<std::uint8_t>(i + seed));
  return hex;
}

}  // namespace drovik::testing
